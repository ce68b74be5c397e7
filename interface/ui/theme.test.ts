import { describe, expect, it } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { chooseThemePreference, DESKTOP_SCHEME_EVENT, readThemePreference, resolveTheme, startTheme } from "./theme";

describe("theme preference", () => {
  const storage = (value: string | null) => ({ getItem: () => value });
  it.each([
    ["dark", "dark"], ["light", "light"], ["system", "system"],
    ["Dark", "system"], ["auto", "system"], [null, "system"],
  ])("stored %s reads as %s", (stored, expected) => {
    expect(readThemePreference(storage(stored))).toBe(expected);
  });

  it("unreadable storage means system", () => {
    expect(readThemePreference({ getItem: () => { throw new Error("denied"); } })).toBe("system");
  });

  it("system follows the colour scheme", () => {
    expect(resolveTheme("system", true)).toBe("dark");
    expect(resolveTheme("system", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
  });
});

describe("following the desktop", () => {
  it("the host's word of the desktop's scheme changes the page while the preference is system, and only then", () => {
    const handlers = new Map<string, (payload: string) => void>();
    setHostForTesting({
      invoke: async () => "null",
      invokeBytes: async () => ({ bytes: new ArrayBuffer(0), length: 0 }),
      listen: (event, handler) => (handlers.set(event, handler), () => handlers.delete(event)),
      channel: () => ({ id: 1, close: () => {} }),
    });
    try {
      startTheme();
      const theme = () => [document.documentElement.dataset.theme, document.documentElement.style.colorScheme];
      const desktop = (scheme: string) => handlers.get(DESKTOP_SCHEME_EVENT)!(JSON.stringify(scheme));
      chooseThemePreference("system");
      expect(theme()).toEqual(["light", "light"]);
      for (const [scheme, shown] of [["dark", "dark"], ["light", "light"], ["dark", "dark"], ["no-preference", "light"]] as const) {
        desktop(scheme);
        expect(theme(), scheme).toEqual([shown, shown]);
      }
      desktop("dark");
      chooseThemePreference("light");
      expect(theme()).toEqual(["light", "light"]);
      chooseThemePreference("system");
      expect(theme()).toEqual(["dark", "dark"]);
      desktop("light");
      chooseThemePreference("dark");
      expect(theme()).toEqual(["dark", "dark"]);
    } finally {
      setHostForTesting(undefined);
    }
  });
});
