// The account dialog's state and everything it does with the host: loading the
// account (only the newest load may change what is shown), the sign-in forms
// and their steps, the resend cooldown, sign-out and the member changes of an
// organization admin. The dialog's view only renders a snapshot of it.
import { StateStore } from "../ui/stateStore";
import { friendlyErrorMessage, isAppError } from "../host/errors";
import { reportError } from "../ui/errorReports";
import * as host from "./commands";
import type { AccountSummary, MemberAction, MemberRole, OrganizationMember, OrganizationSummary } from "./commands";

export type AccountMode = "sign_in" | "sign_up" | "email_code" | "recovery";
export type AccountStep = "email" | "code" | "password";
export type AccountField = "email" | "password" | "code";

export interface AccountState {
  /** Unset until the first status arrives. */
  authenticated: boolean | undefined;
  account: AccountSummary | null;
  organization: OrganizationSummary | null;
  members: OrganizationMember[];
  loading: boolean;
  busy: boolean;
  error: string | null;
  notice: string | null;
  mode: AccountMode;
  step: AccountStep;
  email: string;
  password: string;
  code: string;
  /** Milliseconds since the epoch before which "Resend code" stays disabled. */
  resendDeadline: number;
  now: number;
}

export const RESEND_COOLDOWN_MS = 60_000;

export const NOTICES = {
  verification: "Enter the verification code sent to your email.",
  signInCode: "Enter the sign-in code sent to your email.",
  recoveryCode: "Enter the one-time code sent to your email.",
  newPassword: "Choose a new password for this account.",
  resent: "A new one-time code was sent to your email.",
} as const;

/** A membership that grants the organization's services: active, in an organization that is active or has no status. */
export function usableMembership(organization: AccountSummary["organization"]): boolean {
  return (
    organization !== null &&
    organization.membership === "active" &&
    (organization.status === null || organization.status === undefined || organization.status === "active")
  );
}

/** The membership label: the organization's own state when that is what holds an active membership back. */
export function membershipLabel(organization: NonNullable<AccountSummary["organization"]>): string {
  const { membership, status } = organization;
  if (membership === "active" && status !== null && status !== undefined && status !== "active") return status;
  return membership ?? "";
}

export function memberRoleShown(member: OrganizationMember): MemberRole {
  return member.role === "admin" ? "admin" : "member";
}

/** The label of the form's submit button. */
export function submitLabel(state: AccountState): string {
  if (state.busy) return "Working…";
  switch (state.mode) {
    case "sign_in":
      return "Sign in";
    case "sign_up":
      return "Create account";
    case "email_code":
      return state.step === "code" ? "Verify code" : "Send code";
    case "recovery":
      return state.step === "email" ? "Send code" : state.step === "code" ? "Verify code" : "Update password";
  }
}

export function resendLabel(state: AccountState): string {
  const left = state.resendDeadline - state.now;
  return left > 0 ? `Resend code in ${Math.ceil(left / 1000)}s` : "Resend code";
}

export function cooldownRunning(state: AccountState): boolean {
  return state.resendDeadline > state.now;
}

export interface AccountFlowOptions {
  /** Told of the account after each load, and of null when signed out. */
  onAccountChange?: (account: AccountSummary | null) => void;
}

// Failures go to the handled-error reporter under the flow "auth"; it drops the expected ones.
function report(failure: unknown, unauthorizedExpected = true): void {
  reportError(failure, { flow: "auth", handled: true, ...(unauthorizedExpected ? {} : { treatAuthzAsExpected: false }) });
}

// An action's answer: whether the account is loaded afterwards.
type ActionOutcome = "load" | "stay";

export class AccountFlow extends StateStore<AccountState> {
  private loadNumber = 0;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private disposed = false;

  constructor(private readonly options: AccountFlowOptions = {}) {
    super({
      authenticated: undefined,
      account: null,
      organization: null,
      members: [],
      loading: true,
      busy: false,
      error: null,
      notice: null,
      mode: "sign_in",
      step: "email",
      email: "",
      password: "",
      code: "",
      resendDeadline: 0,
      now: Date.now(),
    });
  }

  /** Ends the flow: the cooldown timer stops and late answers are dropped. */
  dispose(): void {
    this.disposed = true;
    this.loadNumber++;
    this.stopTicker();
  }

  setField(field: AccountField, value: string): void {
    this.update({ [field]: value });
  }

  chooseMode(mode: AccountMode): void {
    this.stopTicker();
    this.update({ mode, step: "email", password: "", code: "", notice: null, error: null, resendDeadline: 0 });
  }

  /** Loads the sign-in status, the account and, for an organization, its summary and members. */
  async refresh(): Promise<void> {
    const number = ++this.loadNumber;
    const latest = () => number === this.loadNumber;
    this.update({ loading: true, error: null });
    try {
      const status = await host.authStatus();
      if (!latest()) return;
      this.update({ authenticated: status.authenticated });
      if (!status.authenticated) return this.showSignedOut();
      const account = await host.getAccount();
      if (!latest()) return;
      this.update({ account });
      this.options.onAccountChange?.(account);
      try {
        await this.loadOrganization(account, latest);
      } catch (failure) {
        if (!latest()) return;
        report(failure);
        this.update({ error: friendlyErrorMessage(failure) });
      }
    } catch (failure) {
      if (!latest()) return;
      const unauthorized = isAppError(failure) && failure.code === "unauthorized";
      if (unauthorized) {
        const gone = await host.authStatus().then((again) => !again.authenticated, () => false);
        if (!latest()) return;
        if (gone) {
          this.update({ authenticated: false });
          return this.showSignedOut();
        }
      }
      // Still signed in, the refusal itself is the fault worth a report.
      report(failure, !unauthorized);
      this.update({ error: friendlyErrorMessage(failure) });
    } finally {
      if (latest()) this.update({ loading: false });
    }
  }

  /** The form's submit button. */
  submit(): Promise<void> {
    const { busy, mode, step, password } = this.state;
    const email = this.state.email.trim();
    const code = this.state.code.trim();
    if (busy || email === "") return Promise.resolve();
    if (mode === "sign_in")
      return this.run(async () => {
        await host.signIn(email, password);
        this.update({ password: "" });
        return "load";
      });
    if (mode === "sign_up")
      return this.run(async () => {
        const status = await host.signUp(email, password);
        this.update({ password: "" });
        if (status.verification_required) {
          this.update({ mode: "email_code", step: "code", code: "", notice: NOTICES.verification });
          this.startCooldown();
        }
        return "load";
      });
    if (step === "email")
      return this.run(async () => {
        await host.sendOtp(email);
        const notice = mode === "recovery" ? NOTICES.recoveryCode : NOTICES.signInCode;
        this.update({ step: "code", code: "", notice });
        this.startCooldown();
        return "stay";
      });
    if (step === "code" && mode === "email_code")
      return this.run(async () => {
        await host.verifyOtp(email, code);
        this.update({ code: "" });
        return "load";
      });
    if (step === "code")
      return this.run(async () => {
        // The code signs the user in; the forms stay for the new password.
        await host.verifyOtp(email, code);
        this.update({ code: "", step: "password", password: "", notice: NOTICES.newPassword });
        return "stay";
      });
    return this.run(async () => {
      await host.updatePassword(password);
      this.update({ password: "" });
      return "load";
    });
  }

  /** "Resend code": the cooldown restarts whether or not the code went out. */
  resend(): Promise<void> {
    if (this.state.busy || cooldownRunning(this.state)) return Promise.resolve();
    const email = this.state.email.trim();
    return this.run(async () => {
      try {
        await host.sendOtp(email);
      } finally {
        this.startCooldown();
      }
      this.update({ notice: NOTICES.resent });
      return "stay";
    });
  }

  signOut(): Promise<void> {
    this.update({ password: "", code: "" });
    return this.run(
      async () => {
        await host.signOut();
        return "load";
      },
      () => {
        this.loadNumber++; // no load that began before this may show its result
        this.update({ password: "", code: "", authenticated: false, loading: false });
        this.showSignedOut();
      },
    );
  }

  memberAction(userId: string, action: MemberAction): Promise<void> {
    return this.run(async () => (await host.organizationMemberAction(userId, action), "load"));
  }

  memberRole(userId: string, role: MemberRole): Promise<void> {
    return this.run(async () => (await host.organizationMemberRole(userId, role), "load"));
  }

  private async loadOrganization(account: AccountSummary, latest: () => boolean): Promise<void> {
    if (account.account_type === "personal" || !usableMembership(account.organization)) {
      this.update({ organization: null, members: [] });
      return;
    }
    const organization = await host.getOrganization();
    if (!latest()) return;
    this.update({ organization });
    if (account.organization?.role !== "admin") {
      this.update({ members: [] });
      return;
    }
    const { members } = await host.getOrganizationMembers();
    if (latest()) this.update({ members });
  }

  private showSignedOut(): void {
    this.update({ account: null, organization: null, members: [] });
    this.options.onAccountChange?.(null);
  }

  // Actions never overlap: every button that starts one is disabled while busy.
  private async run(action: () => Promise<ActionOutcome>, followUp?: () => void): Promise<void> {
    if (this.state.busy) return;
    this.update({ busy: true, error: null, notice: null });
    try {
      const outcome = await action();
      if (this.disposed) return;
      if (followUp) followUp();
      else if (outcome === "load") await this.refresh();
    } catch (failure) {
      if (this.disposed) return;
      report(failure);
      this.update({ error: friendlyErrorMessage(failure) });
    } finally {
      if (!this.disposed) this.update({ busy: false });
    }
  }

  private startCooldown(): void {
    const now = Date.now();
    this.update({ resendDeadline: now + RESEND_COOLDOWN_MS, now });
    if (this.ticker !== undefined) return;
    this.ticker = setInterval(() => {
      const later = Date.now();
      this.update({ now: later });
      if (later >= this.state.resendDeadline) this.stopTicker();
    }, 1000);
  }

  private stopTicker(): void {
    if (this.ticker !== undefined) clearInterval(this.ticker);
    this.ticker = undefined;
  }

  private update(change: Partial<AccountState>): void {
    if (this.disposed) return;
    this.publish({ ...this.state, ...change });
  }
}
