// Who is signed in, as the account menu shows it.
import { isAppError } from "../host/errors";
import type { AccountSummary } from "./commands";

/**
 * The avatar's letters: the first letters of the first two runs of letters in
 * the address's local part (before any "+"), else its first character.
 */
export function accountInitials(email: string | null | undefined): string | null {
  const local = (email ?? "").trim().split("@")[0]!.split("+")[0]!;
  const pieces = local.split(/[^\p{L}]+/u).filter((piece) => piece !== "");
  const letters = pieces.slice(0, 2).map((piece) => Array.from(piece)[0]!);
  if (letters.length > 0) return letters.join("").toLocaleUpperCase();
  const first = Array.from(local)[0];
  return first === undefined ? null : first.toLocaleUpperCase();
}

type Listener = () => void;

/**
 * The signed-in address for the account menu. Each observation raises a
 * counter, so an answer of a read that started before a later observation is
 * dropped.
 */
export class SignedInEmail {
  private email: string | null = null;
  private calls = 0;
  private readonly listeners = new Set<Listener>();

  current = (): string | null => this.email;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  observe(account: AccountSummary | null): void {
    this.calls++;
    this.set(account?.email ?? null);
  }

  observeRead(pending: Promise<AccountSummary>): void {
    const call = ++this.calls;
    pending.then(
      (account) => {
        if (call === this.calls) this.set(account.email);
      },
      (reason: unknown) => {
        if (call === this.calls && isAppError(reason) && reason.code === "unauthorized") this.set(null);
      },
    );
  }

  private set(email: string | null): void {
    if (email === this.email) return;
    this.email = email;
    for (const listener of this.listeners) listener();
  }
}

export const signedInEmail = new SignedInEmail();
