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

// What the page shows now; it differs from storage only when a choice could not be stored.
let shown: ThemePreference | null = null;

function applyTheme(): void {
  const preference = shown ?? readThemePreference(pageStorage());
  const theme = resolveTheme(preference, window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.dataset.theme = theme;
  document.documentElement.style.colorScheme = theme;
}

/** Applies the stored preference and follows the system while it is "system". */
export function startTheme(): void {
  applyTheme();
  window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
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
