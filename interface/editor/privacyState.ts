// The page's privacy state as the editor sees it. Privacy mode owns and sets it;
// until it is known, remote content stays withheld.

export type PrivacyState = "unknown" | "on" | "off";

export class PrivacyStateCell {
  private current: PrivacyState = "unknown";
  private readonly listeners = new Set<() => void>();

  get(): PrivacyState {
    return this.current;
  }

  set(state: PrivacyState): void {
    if (state === this.current) return;
    this.current = state;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const pagePrivacyState = new PrivacyStateCell();

export function isPrivacyPaused(state: PrivacyStateCell = pagePrivacyState): boolean {
  return state.get() !== "off";
}

/**
 * Sets the page's state from the stored preference once at start-up. Until
 * privacy mode itself runs, `privacy_mode_enabled` of the settings is all
 * there is to know; a failed read leaves the state unknown, so remote content
 * stays withheld.
 */
export async function loadPrivacyState(
  readSettings: () => Promise<{ privacy_mode_enabled?: unknown } | null>,
  state: PrivacyStateCell = pagePrivacyState,
): Promise<void> {
  let enabled: unknown;
  try {
    enabled = (await readSettings())?.privacy_mode_enabled;
  } catch {
    return;
  }
  if (typeof enabled === "boolean") state.set(enabled ? "on" : "off");
}
