import { describe, expect, it } from "vitest";
import { MARK_ALL_CONFIRM_KEY, PrivacyPreferences, SHIMMER_KEY } from "./privacyPreferences";

function storage(initial: Record<string, string> = {}, failing: { set?: boolean; remove?: boolean } = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    store: {
      getItem: (key: string) => items.get(key) ?? null,
      setItem: (key: string, value: string) => {
        if (failing.set) throw new Error("quota");
        items.set(key, value);
      },
      removeItem: (key: string) => {
        if (failing.remove) throw new Error("denied");
        items.delete(key);
      },
    } as unknown as Storage,
  };
}

describe("privacy mode's device choices", () => {
  it.each([
    [{}, true, true],
    [{ [SHIMMER_KEY]: "false" }, false, true],
    [{ [SHIMMER_KEY]: "no" }, true, true],
    [{ [MARK_ALL_CONFIRM_KEY]: '{"v":1,"asks":false}' }, true, false],
    [{ [MARK_ALL_CONFIRM_KEY]: '{"v":2,"asks":false}' }, true, true],
    [{ [MARK_ALL_CONFIRM_KEY]: '{"v":1,"asks":false,"x":1}' }, true, true],
    [{ [MARK_ALL_CONFIRM_KEY]: "{" }, true, true],
  ])("reads %j as shimmer %s, confirm %s, and marks the page root", (stored, shimmer, confirm) => {
    const root = document.createElement("html");
    const preferences = new PrivacyPreferences(() => storage(stored).store, () => root);
    expect(preferences.snapshot()).toMatchObject({ shimmer, confirmMarkAll: confirm });
    expect(root.getAttribute("data-privacy-shimmer")).toBe(shimmer ? "on" : "off");
  });

  it("keeps a choice in this window when it cannot be stored, and says so for confirmation", () => {
    const root = document.createElement("html");
    const failing = storage({ [MARK_ALL_CONFIRM_KEY]: '{"v":1,"asks":false}' }, { set: true, remove: true });
    const preferences = new PrivacyPreferences(() => failing.store, () => root);
    preferences.setShimmer(false);
    expect([preferences.snapshot().shimmer, root.getAttribute("data-privacy-shimmer")]).toEqual([false, "off"]);
    preferences.confirmMarkAllAgain();
    expect(preferences.snapshot()).toMatchObject({ confirmMarkAll: true, confirmNotStored: true });
    // An opt-out that cannot be stored leaves confirmation on.
    expect(preferences.stopConfirmingMarkAll()).toBe(false);
    expect(preferences.snapshot().confirmMarkAll).toBe(true);

    const working = storage();
    const stored = new PrivacyPreferences(() => working.store, () => root);
    expect(stored.stopConfirmingMarkAll()).toBe(true);
    expect(working.items.get(MARK_ALL_CONFIRM_KEY)).toBe('{"v":1,"asks":false}');
    stored.confirmMarkAllAgain();
    expect(working.items.has(MARK_ALL_CONFIRM_KEY)).toBe(false);
    expect(stored.snapshot()).toMatchObject({ confirmMarkAll: true, confirmNotStored: false });
  });
});
