import { useEffect, useSyncExternalStore } from "react";
import { listen } from "../host/invoke";
import { pageModalOpen } from "../ui/modal";
import { StateStore } from "../ui/stateStore";

// Which of the settings and licence-notices dialogs is up. One at a time, and
// neither opens while another modal surface owns the window.

export type SettingsSurface = "settings" | "notices";

export const DOCUMENT_MENU_EVENT = "korvel:document-menu";
const MENU_ITEMS: Record<string, SettingsSurface> = { "app-settings": "settings", "app-third-party-notices": "notices" };

export class SettingsSurfaces extends StateStore<SettingsSurface | null> {
  constructor() {
    super(null);
  }

  /** Opens the surface unless one is up already; answers whether it opened. */
  open(surface: SettingsSurface, busy: () => boolean = () => false): boolean {
    if (this.state !== null || busy() || pageModalOpen()) return false;
    this.set(surface);
    return true;
  }

  close(): void {
    this.set(null);
  }

  private set(surface: SettingsSurface | null): void {
    if (surface !== this.state) this.publish(surface);
  }
}

export const settingsSurfaces = new SettingsSurfaces();

export function useSettingsSurface(surfaces: SettingsSurfaces = settingsSurfaces): SettingsSurface | null {
  return useSyncExternalStore(surfaces.subscribe, surfaces.snapshot);
}

/** The native menu's settings and notices items, and Ctrl+, (⌘, on a Mac), while `busy` says no dialog or step owns the window. */
export function useSettingsCommands(busy: () => boolean, surfaces: SettingsSurfaces = settingsSurfaces): void {
  useEffect(() => {
    const removeMenu = listen<string>(DOCUMENT_MENU_EVENT, (item) => {
      const surface = MENU_ITEMS[item];
      if (surface) surfaces.open(surface, busy);
    });
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "," || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
      event.preventDefault();
      surfaces.open("settings", busy);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      removeMenu();
      window.removeEventListener("keydown", onKey);
    };
  }, [busy, surfaces]);
}
