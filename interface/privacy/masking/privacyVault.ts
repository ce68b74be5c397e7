import { isPiiKind } from "./placeholders";
import { fixedTerms, GrowingValueSearch, isWholeWord, type TermCollector, type TermOccurrence } from "./termSearch";
import { sortStable } from "./sortStable";

// The per-document table that numbers private values. It lives only in
// memory: it is never written to disk and never leaves the device.

export interface VaultEntry {
  readonly id: number;
  readonly kind: string;
  readonly value: string;
}

export class PrivacyVault {
  private readonly byId = new Map<number, VaultEntry>();
  private readonly byValue = new Map<string, VaultEntry>();
  private next = 1;
  private sorted: string[] | null = null;
  private kinded: readonly { value: string; kind: string }[] | null = null;
  private readonly terms_ = new Map<string, Readonly<{ value: string; kind: string }>>();
  // The search holds the values of the last collector given too, which are no values of the vault.
  private search = new GrowingValueSearch();
  private searchAlso: TermCollector | null = null;
  private version_ = 0;

  /** The value's id; a value not yet seen gets the next id under this kind, which it then keeps. */
  idFor(value: string, kind: string): number {
    const known = this.byValue.get(value);
    if (known) return known.id;
    const entry: VaultEntry = { id: this.next, kind: isPiiKind(kind) ? kind : "MANUAL", value };
    this.next += 1;
    this.byId.set(entry.id, entry);
    this.byValue.set(value, entry);
    // Values come a few at a time, block after block: each goes into its place in the order kept.
    if (this.sorted) this.sorted.splice(this.placeOf(value), 0, value);
    this.kinded = null;
    this.search.add(value);
    this.version_ += 1;
    return entry.id;
  }

  entry(id: number): VaultEntry | undefined {
    return this.byId.get(id);
  }

  has(value: string): boolean {
    return this.byValue.has(value);
  }

  kindOf(value: string): string | undefined {
    return this.byValue.get(value)?.kind;
  }

  /** Longest first, so a search never lets a shorter value cut into a longer one; ties in code-unit order. */
  values(): string[] {
    // Every masking and every guard asks; the order only changes when a value is added.
    this.sorted ??= [...this.byValue.keys()].sort((a, b) => b.length - a.length || (a < b ? -1 : a > b ? 1 : 0));
    return [...this.sorted];
  }

  /** The values in the order of `values`, each with its kind: one list while the vault is unchanged, for searches to reuse. */
  terms(): readonly { value: string; kind: string }[] {
    this.kinded ??= fixedTerms(this.values().map((value) => this.termOf(value)));
    return this.kinded;
  }

  /**
   * Every whole-word occurrence of every value, listed as a search of `terms`
   * lists them (value by value in that order, each by position), without a
   * new list to prepare each time a value is added.
   */
  occurrences(text: string): TermOccurrence[] {
    return this.occurrencesWith(text, null);
  }

  /**
   * `occurrences`, noting to `also` in the same pass every occurrence of its
   * values, whole words or not: the manual terms a masking searches for in
   * each block beside the vault's values.
   */
  occurrencesWith(text: string, also: TermCollector | null): TermOccurrence[] {
    if (also !== null && also !== this.searchAlso) {
      for (const value of also.values) this.search.add(value);
      this.searchAlso = also;
    }
    also?.clear();
    const found: TermOccurrence[] = [];
    this.search.scan(text, (value, start) => {
      also?.visit(value, start);
      const entry = this.byValue.get(value);
      const end = start + value.length;
      if (entry !== undefined && isWholeWord(text, start, end)) found.push({ start, end, kind: entry.kind, text: value });
    });
    return sortStable(found, (a, b) => b.text.length - a.text.length || (a.text < b.text ? -1 : a.text > b.text ? 1 : 0) || a.start - b.start);
  }

  private termOf(value: string): { value: string; kind: string } {
    let term = this.terms_.get(value);
    if (!term) this.terms_.set(value, (term = Object.freeze({ value, kind: this.byValue.get(value)!.kind })));
    return term;
  }

  /** Where the value goes in `sorted`: after every longer value and every value of its length before it in code-unit order. */
  private placeOf(value: string): number {
    const sorted = this.sorted!;
    let low = 0;
    let high = sorted.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      const other = sorted[mid]!;
      if (other.length > value.length || (other.length === value.length && other < value)) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  get size(): number {
    return this.byId.size;
  }

  /** Changes whenever a value is added or the vault is reset, for searches prepared from its values. */
  get version(): number {
    return this.version_;
  }

  reset(): void {
    this.byId.clear();
    this.byValue.clear();
    this.terms_.clear();
    this.search = new GrowingValueSearch();
    this.searchAlso = null;
    this.sorted = null;
    this.kinded = null;
    this.next = 1;
    this.version_ += 1;
  }
}
