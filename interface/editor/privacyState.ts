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
