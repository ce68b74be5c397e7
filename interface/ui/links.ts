import { invoke } from "../host/invoke";
import type { AppError } from "../host/errors";

export const LINK_REFUSED: AppError = { code: "blocked", message: "Korvel only opens http and https links." };

export function isOpenableLink(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

/** Hands an outside address to the host's opener; only http and https leave the page. */
export async function openLink(url: string): Promise<void> {
  if (!isOpenableLink(url)) throw { ...LINK_REFUSED };
  await invoke("plugin:opener|open_url", { url });
}

/** For buttons that open sources: every failure is ignored. */
export function openLinkQuietly(url: string): void {
  openLink(url).catch(() => {});
}
