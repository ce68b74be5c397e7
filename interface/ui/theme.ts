import { listen } from "../host/invoke";

// Same rule as the inline script in index.html, for when that script could not read storage.
export type ThemePreference = "light" | "dark" | "system";

export const THEME_KEY = "korvel.theme";

export function readThemePreference(storage: Pick<Storage, "getItem"> | undefined): ThemePreference {
  try {
    const stored = storage?.getItem(THEME_KEY);
    return stored === "light" || stored === "dark" || stored === "system" ? stored : "system";
  } catch {
    return "system";
  }
}

export function resolveTheme(preference: ThemePreference, prefersDark: boolean): "light" | "dark" {
  return preference === "dark" || (preference === "system" && prefersDark) ? "dark" : "light";
}

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/** The host's word when the desktop's colour scheme changes, which the web engine's own media query does not follow. */
export const DESKTOP_SCHEME_EVENT = "korvel:desktop-color-scheme";

// What the page shows now; it differs from storage only when a choice could not be stored.
let shown: ThemePreference | null = null;
// The desktop's scheme once the host has told of a change; until then the media query says it.
let desktopDark: boolean | null = null;

function applyTheme(): void {
  const preference = shown ?? readThemePreference(pageStorage());
  const theme = resolveTheme(preference, desktopDark ?? window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = theme;
  document.documentElement.style.colorScheme = theme;
}

/** Applies the stored preference and follows the system while it is "system". */
export function startTheme(): void {
  applyTheme();
  window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
  listen<string>(DESKTOP_SCHEME_EVENT, (scheme) => {
    // No preference is the desktop's default, light.
    desktopDark = scheme === "dark";
    applyTheme();
  });
}

/** The preference the page shows. */
export function currentThemePreference(): ThemePreference {
  return shown ?? readThemePreference(pageStorage());
}

/** Shows the preference at once and stores it; false when it could not be stored. */
export function chooseThemePreference(preference: ThemePreference): boolean {
  shown = preference;
  applyTheme();
  try {
    const storage = pageStorage();
    if (!storage) return false;
    storage.setItem(THEME_KEY, preference);
    return true;
  } catch {
    return false;
  }
}
