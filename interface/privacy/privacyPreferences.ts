import { StateStore } from "../ui/stateStore";
import { pageStorage } from "../ui/storage";

// Two of privacy mode's choices kept on this device: whether private
// underlines shimmer, and whether Mark all private asks first. A choice that
// cannot be stored still holds in this window.

export const SHIMMER_KEY = "korvel.privacyShimmer";
export const MARK_ALL_CONFIRM_KEY = "korvel.markAllPrivateConfirm";

export interface PrivacyPreferenceState {
  shimmer: boolean;
  confirmMarkAll: boolean;
  /** Turning the confirmation back on could not be stored. */
  confirmNotStored: boolean;
}

function read(key: string, storage: () => Storage | null): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function readsAsOptOut(text: string | null): boolean {
  if (text === null) return false;
  try {
    const value = JSON.parse(text) as { v?: unknown; asks?: unknown } | null;
    return !!value && typeof value === "object" && Object.keys(value).length === 2 && value.v === 1 && value.asks === false;
  } catch {
    return false;
  }
}

export class PrivacyPreferences extends StateStore<PrivacyPreferenceState> {
  constructor(
    private readonly storage: () => Storage | null = pageStorage,
    private readonly root: () => HTMLElement | null = () => (typeof document === "undefined" ? null : document.documentElement),
  ) {
    super({
      shimmer: read(SHIMMER_KEY, storage) !== "false",
      confirmMarkAll: !readsAsOptOut(read(MARK_ALL_CONFIRM_KEY, storage)),
      confirmNotStored: false,
    });
    this.applyShimmer();
  }

  private applyShimmer(): void {
    this.root()?.setAttribute("data-privacy-shimmer", this.state.shimmer ? "on" : "off");
  }

  setShimmer(on: boolean): void {
    try {
      this.storage()?.setItem(SHIMMER_KEY, on ? "true" : "false");
    } catch {
      // Applies in this window all the same.
    }
    this.publish({ ...this.state, shimmer: on });
    this.applyShimmer();
  }

  /** "Don't show this again": answers false when the choice could not be stored (confirmation stays on). */
  stopConfirmingMarkAll(): boolean {
    try {
      const target = this.storage();
      if (!target) throw new Error("no storage");
      target.setItem(MARK_ALL_CONFIRM_KEY, JSON.stringify({ v: 1, asks: false }));
    } catch {
      return false;
    }
    this.publish({ ...this.state, confirmMarkAll: false, confirmNotStored: false });
    return true;
  }

  /** Turns confirmation back on; it holds in this window even when the key cannot be removed. */
  confirmMarkAllAgain(): void {
    let stored = true;
    try {
      const target = this.storage();
      if (!target) throw new Error("no storage");
      target.removeItem(MARK_ALL_CONFIRM_KEY);
    } catch {
      stored = false;
    }
    this.publish({ ...this.state, confirmMarkAll: true, confirmNotStored: !stored });
  }
}

let shared: PrivacyPreferences | null = null;

/** The window's one set of these choices, made on first use. */
export function privacyPreferences(): PrivacyPreferences {
  shared ??= new PrivacyPreferences();
  return shared;
}
