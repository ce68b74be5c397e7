import type { Node as PmNode } from "@tiptap/pm/model";

// The caches of what the page works out from document nodes, with one reset
// for when the window leaves a document. A weak map's table never shrinks once
// its keys are gone, so a map kept for the window's life stays at the size it
// reached while an opening's document and the one before it were both alive;
// a fresh map lets the old table go with the closed document.

const caches = new Set<{ clear(): void }>();
const resets = new Set<() => void>();

/**
 * A weak map from nodes (or other objects) whose entries are dropped by
 * `resetNodeCaches`. Each one is registered for the page's life, so make them
 * at module level (or in a factory called there), never per call.
 */
export class NodeCache<V, K extends object = PmNode> {
  private table = new WeakMap<K, V>();

  constructor() {
    caches.add(this);
  }

  get(key: K): V | undefined {
    return this.table.get(key);
  }

  has(key: K): boolean {
    return this.table.has(key);
  }

  set(key: K, value: V): this {
    this.table.set(key, value);
    return this;
  }

  delete(key: K): boolean {
    return this.table.delete(key);
  }

  /** Forgets every entry; later lookups work their values out again. */
  clear(): void {
    this.table = new WeakMap();
  }
}

/** Runs `reset` with every reset of the node caches: for state a weak map does not hold, such as the last document seen. */
export function onNodeCacheReset(reset: () => void): void {
  resets.add(reset);
}

/** Drops every node cache's entries; the document session calls it when the window leaves a document. */
export function resetNodeCaches(): void {
  for (const cache of caches) cache.clear();
  for (const reset of resets) reset();
}
