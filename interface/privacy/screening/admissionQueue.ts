// A bounded admission: at most `capacity` holders at once; later callers wait,
// first come first served, and are admitted as holders leave.

export class AdmissionQueue {
  private holders = 0;
  private readonly waiting: { admit: () => void; refuse: (error: unknown) => void }[] = [];

  constructor(private readonly capacity: number) {
    if (!Number.isInteger(capacity) || capacity < 1) throw new RangeError("The screening queue capacity must be a positive integer.");
  }

  get admitted(): number {
    return this.holders;
  }

  get queued(): number {
    return this.waiting.length;
  }

  /** Resolves once the caller holds a place; call `leave` when done. */
  enter(): Promise<void> {
    if (this.holders < this.capacity) {
      this.holders++;
      return Promise.resolve();
    }
    return new Promise((admit, refuse) => this.waiting.push({ admit, refuse }));
  }

  leave(): void {
    const next = this.waiting.shift();
    if (next) next.admit();
    else this.holders--;
  }

  /** Fails every caller still waiting for a place. */
  refuseAll(error: unknown): void {
    for (const waiter of this.waiting.splice(0)) waiter.refuse(error);
  }
}
