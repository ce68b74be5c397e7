import type { ReactNode } from "react";
import { NoticesDialog } from "./NoticesDialog";
import { SettingsDialog } from "./SettingsDialog";
import { settingsSurfaces, useSettingsSurface } from "./surfaces";

/** Mounts the settings or the notices dialog while one is open. */
export function SettingsArea({ cloudSync }: { cloudSync?: ReactNode } = {}) {
  const surface = useSettingsSurface();
  const close = () => settingsSurfaces.close();
  if (surface === "settings") return <SettingsDialog onClose={close} cloudSync={cloudSync} />;
  if (surface === "notices") return <NoticesDialog onClose={close} />;
  return null;
}
