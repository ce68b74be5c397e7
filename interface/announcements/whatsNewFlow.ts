// "What's new" in the window: when to ask the host for the account's
// announcements, when to put new ones in front of the user, and which items
// the user has seen and dismissed. The host keeps its own queue of marks, so
// every failure of a mark is ignored here.

export type AnnouncementSource = "network" | "cache" | "unavailable" | "signedOut";
export type MarkStatus = "seen" | "dismissed";

export interface Announcement {
  id: string;
  kind: "appRelease" | "serverFeature";
  appVersion: string | null;
  revision: number;
  publishedAt: string;
  title: string;
  summary: string;
  howToTry: string[];
  learnMoreUrl: string | null;
  seenAt: string | null;
  dismissedAt: string | null;
  autoPresent: boolean;
}

export interface AnnouncementsReply {
  account: string | null;
  source: AnnouncementSource;
  items: Announcement[];
  fetchedAt: number | null;
  failure: string | null;
}

export interface OpenDialog {
  mode: "auto" | "manual";
  account: string | null;
  /** The ids shown in auto mode; null in manual mode, which shows every item. */
  ids: string[] | null;
}

export interface WhatsNewState {
  account: string | null;
  source: AnnouncementSource | null;
  items: Announcement[];
  fetchedAt: number | null;
  failure: string | null;
  loading: boolean;
  open: OpenDialog | null;
}

export interface WhatsNewTransport {
  fetch(): Promise<AnnouncementsReply>;
  mark(account: string, ids: string[], status: MarkStatus): Promise<unknown>;
}

export interface WhatsNewDeps {
  transport: WhatsNewTransport;
  /** Milliseconds since the Unix epoch. */
  now(): number;
  /** A one-shot timer; answers its cancel function. */
  setTimer(ms: number, run: () => void): () => void;
}

const MINUTE = 60_000;
export const FOCUS_REFRESH_MS = 30 * MINUTE;
export const TIMER_REFRESH_MS = 180 * MINUTE;
export const FIRST_BACKOFF_MS = 5 * MINUTE;
export const BACKOFF_CEILING_MS = 60 * MINUTE;
export const SEEN_BATCH_MS = 1500;

const INITIAL: WhatsNewState = {
  account: null, source: null, items: [], fetchedAt: null, failure: null, loading: false, open: null,
};

interface LocalMark {
  seenAt?: string;
  dismissedAt?: string;
}

type Listener = () => void;

export class WhatsNewFlow {
  private state: WhatsNewState = INITIAL;
  private readonly listeners = new Set<Listener>();
  private answered: Announcement[] = [];
  private marks = new Map<string, LocalMark>();
  private presented = new Set<string>();
  private seenThisOpening = new Set<string>();
  private seenBatch: { account: string; ids: Set<string>; cancel: () => void } | null = null;
  private epoch = 0;
  private running: Promise<void> | null = null;
  private rerun = false;
  private lastStart: number | null = null;
  private lastGood: number | null = null;
  private failures = 0;
  private observed: { email: string | null } | null = null;

  constructor(private readonly deps: WhatsNewDeps) {}

  getSnapshot = (): WhatsNewState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** One fetch at a time: a call during a fetch shares it, or with `again` runs once more after it. */
  refresh(again = false): Promise<void> {
    if (this.running) {
      if (again) this.rerun = true;
      return this.running;
    }
    const epoch = this.epoch;
    this.lastStart = this.deps.now();
    this.update({ loading: true });
    const run = (async () => {
      try {
        const answer = await this.deps.transport.fetch();
        if (epoch !== this.epoch) return;
        this.accept(answer);
        if (answer.source === "network" || answer.source === "signedOut") {
          this.lastGood = this.deps.now();
          this.failures = 0;
        } else {
          this.failures++;
        }
      } catch {
        if (epoch === this.epoch) this.failures++;
      }
    })().finally(() => {
      if (this.running !== run) return;
      this.running = null;
      this.update({ loading: false });
      if (this.rerun) {
        this.rerun = false;
        void this.refresh();
      }
    });
    this.running = run;
    return run;
  }

  refreshDue(kind: "focus" | "timer"): boolean {
    if (this.running) return false;
    if (this.lastStart === null) return true;
    const now = this.deps.now();
    if (this.failures > 0) {
      const wait = Math.min(BACKOFF_CEILING_MS, FIRST_BACKOFF_MS * 2 ** (this.failures - 1));
      return now - this.lastStart >= wait;
    }
    const since = this.lastGood ?? this.lastStart;
    return now - since >= (kind === "focus" ? FOCUS_REFRESH_MS : TIMER_REFRESH_MS);
  }

  accountChanged(): void {
    this.epoch++;
    this.running = null;
    this.rerun = false;
    this.failures = 0;
    this.observed = null;
    this.reset(false);
    void this.refresh();
  }

  /** What the account dialog found: the signed-in e-mail, or null when nobody is signed in. */
  accountObserved(email: string | null): void {
    const changed = email === null || (this.observed !== null && this.observed.email !== email);
    if (changed) this.accountChanged();
    else void this.refresh(true);
    this.observed = { email };
  }

  /** The items waiting to be presented by themselves. */
  pending(): Announcement[] {
    const { source, account, items } = this.state;
    if (source !== "network" || account === null) return [];
    return items.filter((item) => item.autoPresent && item.dismissedAt === null && !this.presented.has(item.id));
  }

  present(): void {
    if (this.state.open) return;
    const ids = this.pending().map((item) => item.id);
    if (ids.length === 0) return;
    for (const id of ids) this.presented.add(id);
    this.seenThisOpening.clear();
    this.update({ open: { mode: "auto", account: this.state.account, ids } });
  }

  openManual(): void {
    if (this.state.open?.mode !== "manual") {
      this.seenThisOpening.clear();
      this.update({ open: { mode: "manual", account: this.state.account, ids: null } });
    }
    if (this.state.source !== "network" || this.refreshDue("focus")) void this.refresh();
  }

  /** The items the open dialog shows, in list order. */
  openItems(): Announcement[] {
    const open = this.state.open;
    if (!open) return [];
    if (open.ids === null) return this.state.items;
    const shown = new Set(open.ids);
    return this.state.items.filter((item) => shown.has(item.id));
  }

  /** Items of the open dialog the user has seen. */
  seen(ids: string[]): void {
    const open = this.state.open;
    if (!open) return;
    const shown = new Map(this.openItems().map((item) => [item.id, item]));
    const visible = ids.filter((id) => shown.has(id));
    for (const id of visible) this.seenThisOpening.add(id);
    const fresh = visible.filter((id) => !this.marks.has(id) && shown.get(id)!.seenAt === null);
    if (fresh.length === 0) return;
    const at = this.time();
    for (const id of fresh) this.marks.set(id, { seenAt: at });
    this.redraw();
    if (open.account === null) return;
    if (this.seenBatch && this.seenBatch.account !== open.account) this.sendSeenBatch();
    if (!this.seenBatch) {
      const batch = { account: open.account, ids: new Set<string>(), cancel: () => {} };
      batch.cancel = this.deps.setTimer(SEEN_BATCH_MS, () => {
        if (this.seenBatch === batch) this.sendSeenBatch();
      });
      this.seenBatch = batch;
    }
    for (const id of fresh) this.seenBatch.ids.add(id);
  }

  close(): void {
    const open = this.state.open;
    if (!open) return;
    const items = new Map(this.state.items.map((item) => [item.id, item]));
    const chosen = open.mode === "auto" ? open.ids ?? [] : [...this.seenThisOpening];
    const dismiss = chosen.filter((id) => items.has(id) && items.get(id)!.dismissedAt === null);
    for (const id of dismiss) this.presented.add(id);
    this.seenThisOpening.clear();
    this.update({ open: null });
    this.sendSeenBatch(new Set(dismiss));
    if (dismiss.length === 0) return;
    const at = this.time();
    for (const id of dismiss) {
      const mark = this.marks.get(id) ?? {};
      mark.seenAt ??= at;
      mark.dismissedAt = at;
      this.marks.set(id, mark);
    }
    this.redraw();
    if (open.account !== null) this.ignore(this.deps.transport.mark(open.account, dismiss, "dismissed"));
  }

  private accept(answer: AnnouncementsReply): void {
    if (answer.source === "unavailable" && answer.account === null) {
      if (this.state.account === null) this.update({ source: "unavailable", failure: answer.failure });
      else this.update({ failure: answer.failure });
      return;
    }
    if (this.state.account !== null && (answer.source === "signedOut" || answer.account !== this.state.account)) {
      this.reset(this.state.loading);
    }
    this.answered = answer.items;
    const open = this.state.open && this.state.open.account === null ? { ...this.state.open, account: answer.account } : this.state.open;
    this.update({
      account: answer.account,
      source: answer.source,
      fetchedAt: answer.fetchedAt,
      failure: answer.failure,
      items: this.overlay(answer.items),
      open,
    });
  }

  private reset(loading: boolean): void {
    this.marks = new Map();
    this.presented = new Set();
    this.seenThisOpening = new Set();
    this.seenBatch?.cancel();
    this.seenBatch = null;
    this.answered = [];
    this.state = { ...INITIAL, loading };
    this.emit();
  }

  private overlay(items: Announcement[]): Announcement[] {
    return items.map((item) => {
      const mark = this.marks.get(item.id);
      if (!mark) return item;
      const next = { ...item, seenAt: item.seenAt ?? mark.seenAt ?? null };
      if (mark.dismissedAt) {
        next.dismissedAt = item.dismissedAt ?? mark.dismissedAt;
        next.autoPresent = false;
      }
      return next;
    });
  }

  private sendSeenBatch(without: Set<string> = new Set()): void {
    const batch = this.seenBatch;
    if (!batch) return;
    this.seenBatch = null;
    batch.cancel();
    const ids = [...batch.ids].filter((id) => !without.has(id));
    if (ids.length > 0) this.ignore(this.deps.transport.mark(batch.account, ids, "seen"));
  }

  private redraw(): void {
    this.update({ items: this.overlay(this.answered) });
  }

  private time(): string {
    return new Date(this.deps.now()).toISOString();
  }

  private ignore(sent: Promise<unknown>): void {
    sent.catch(() => {});
  }

  private update(change: Partial<WhatsNewState>): void {
    this.state = { ...this.state, ...change };
    this.emit();
  }

  private emit(): void {
    for (const listener of this.listeners) listener();
  }
}

/** True when an account is known and some item has not been seen. */
export function whatsNewUnseen(state: WhatsNewState): boolean {
  return state.account !== null && state.items.some((item) => item.seenAt === null);
}
