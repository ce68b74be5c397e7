import { describe, expect, it } from "vitest";
import { readThemePreference, resolveTheme } from "./theme";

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
