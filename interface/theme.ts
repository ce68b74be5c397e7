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

/** Applies the stored preference and follows the system while it is "system". */
export function startTheme(): void {
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = () => {
    let storage: Storage | undefined;
    try {
      storage = window.localStorage;
    } catch {
      storage = undefined;
    }
    const theme = resolveTheme(readThemePreference(storage), query.matches);
    document.documentElement.dataset.theme = theme;
    document.documentElement.style.colorScheme = theme;
  };
  apply();
  query.addEventListener("change", apply);
}
