// The report of an import or export: one entry per kind in order of first
// occurrence, the first message kept, counts added up.

export interface ImportWarning {
  kind: string;
  message: string;
  count: number;
}

export class ImportWarnings {
  private readonly entries = new Map<string, ImportWarning>();

  add(kind: string, message: string, count = 1): void {
    const entry = this.entries.get(kind);
    if (entry) entry.count += count;
    else this.entries.set(kind, { kind, message, count });
  }

  has(kind: string): boolean {
    return this.entries.has(kind);
  }

  list(): ImportWarning[] {
    return [...this.entries.values()].map((entry) => ({ ...entry }));
  }
}
