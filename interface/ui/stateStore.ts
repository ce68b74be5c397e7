// The page's small state owners (dialog flows, which surface is up) keep one
// immutable snapshot that React reads through useSyncExternalStore.

export class StateStore<T> {
  private readonly listeners = new Set<() => void>();

  constructor(protected state: T) {}

  snapshot = (): T => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Replaces the snapshot and tells every subscriber. */
  protected publish(state: T): void {
    this.state = state;
    for (const listener of this.listeners) listener();
  }
}
