import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { setErrorSink, type ErrorReport } from "../ui/errorReports";
import { AccountFlow, NOTICES, membershipLabel, resendLabel, submitLabel, type AccountState } from "./accountFlow";
import type { AccountSummary, AuthStatus } from "./commands";
import { accountInitials, SignedInEmail } from "./identity";

const signedOut: AuthStatus = { authenticated: false, email: null, verification_required: false };
const signedInStatus: AuthStatus = { authenticated: true, email: "ada@example.com", verification_required: false };
const personal: AccountSummary = { email: "ada@example.com", account_type: "personal", organization: null, default_model: null };
const adminAccount = (organization: Partial<NonNullable<AccountSummary["organization"]>> = {}): AccountSummary => ({
  email: "ada@example.com",
  account_type: "organization",
  organization: { id: "o1", name: "Harrow", status: null, role: "admin", membership: "active", ...organization },
  default_model: null,
});
const members = [
  { user_id: "u1", email: "bo@example.com", role: "member", status: "pending", created_at: "t" },
  { user_id: "u2", email: "cy@example.com", role: "admin", status: "active", created_at: "t" },
];
const unauthorized = { code: "unauthorized", message: "Your session is no longer valid. Expired." };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let host: FakeHost;
let signedIn: boolean;
const names = () => host.calls.map((call) => call.name);

beforeEach(() => {
  signedIn = false;
  host = new FakeHost()
    .on("auth_status", () => (signedIn ? signedInStatus : signedOut))
    .on("get_account", () => personal)
    .on("auth_sign_in", () => ((signedIn = true), signedInStatus))
    .on("auth_sign_out", () => ((signedIn = false), null));
  setHostForTesting(host);
});

afterEach(() => {
  setHostForTesting(undefined);
  vi.useRealTimers();
});

async function openFlow(onAccountChange?: (account: AccountSummary | null) => void): Promise<AccountFlow> {
  const flow = new AccountFlow({ onAccountChange });
  await flow.refresh();
  return flow;
}

describe("accountInitials", () => {
  it.each([
    ["jane.doe+work@example.com", "JD"],
    ["  émile_zola_x@example.com ", "ÉZ"],
    ["42", "4"],
    ["a@example.com", "A"],
    ["", null],
    ["   ", null],
    [null, null],
  ])("%j gives %j", (email, initials) => expect(accountInitials(email)).toBe(initials));
});

describe("SignedInEmail", () => {
  it("keeps only the newest answer, and forgets the address on unauthorized", async () => {
    const identity = new SignedInEmail();
    const slow = deferred<AccountSummary>();
    identity.observeRead(slow.promise);
    identity.observe({ ...personal, email: "new@example.com" });
    slow.resolve(personal);
    await settle();
    expect(identity.current()).toBe("new@example.com");

    identity.observeRead(Promise.reject({ code: "http", message: "offline" }));
    await settle();
    expect(identity.current()).toBe("new@example.com");
    identity.observeRead(Promise.reject(unauthorized));
    await settle();
    expect(identity.current()).toBeNull();
  });
});

describe("account dialog flow", () => {
  it("opens signed out on password sign-in and sends nothing for a blank address", async () => {
    const changes: (AccountSummary | null)[] = [];
    const flow = await openFlow((account) => changes.push(account));
    const state = flow.snapshot();
    expect(state).toMatchObject({ authenticated: false, loading: false, mode: "sign_in", account: null });
    expect(submitLabel(state)).toBe("Sign in");
    expect(changes).toEqual([null]);
    flow.setField("email", "   ");
    await flow.submit();
    expect(names()).toEqual(["auth_status"]);
  });

  it("signs in with the trimmed address and the password as typed, then shows the account", async () => {
    const changes: (AccountSummary | null)[] = [];
    const flow = await openFlow((account) => changes.push(account));
    flow.setField("email", " ada@example.com ");
    flow.setField("password", " secret ");
    await flow.submit();
    expect(host.calls[1]).toEqual({ name: "auth_sign_in", args: { email: "ada@example.com", password: " secret " } });
    expect(flow.snapshot()).toMatchObject({ account: personal, password: "", busy: false, loading: false });
    expect(changes).toEqual([null, personal]);
  });

  it("keeps the fields and shows the failure when sign-in is refused", async () => {
    host.on("auth_sign_in", () => {
      throw { code: "unauthorized", message: "Invalid login credentials" };
    });
    const flow = await openFlow();
    flow.setField("email", "ada@example.com");
    flow.setField("password", "wrong");
    await flow.submit();
    expect(flow.snapshot()).toMatchObject({
      error: "Sign in again to continue. Invalid login credentials",
      email: "ada@example.com",
      password: "wrong",
      busy: false,
    });
  });

  it("moves a sign-up that needs confirming to the code step with a running cooldown", async () => {
    vi.useFakeTimers();
    host.on("auth_sign_up", () => ({ authenticated: false, email: "ada@example.com", verification_required: true }));
    const flow = await openFlow();
    flow.chooseMode("sign_up");
    flow.setField("email", "ada@example.com");
    flow.setField("password", "pw");
    await flow.submit();
    const state = flow.snapshot();
    expect(state).toMatchObject({ mode: "email_code", step: "code", notice: NOTICES.verification, password: "", loading: false });
    expect(submitLabel(state)).toBe("Verify code");
    expect(resendLabel(state)).toBe("Resend code in 60s");
    await vi.advanceTimersByTimeAsync(1000);
    expect(resendLabel(flow.snapshot())).toBe("Resend code in 59s");
    await vi.advanceTimersByTimeAsync(59_000);
    expect(resendLabel(flow.snapshot())).toBe("Resend code");

    // Switching tabs during a cooldown ends it.
    await flow.resend();
    expect(resendLabel(flow.snapshot())).toBe("Resend code in 60s");
    flow.chooseMode("email_code");
    expect(flow.snapshot()).toMatchObject({ resendDeadline: 0, step: "email", notice: null });
  });

  it("restarts the cooldown when resending fails, and shows the failure", async () => {
    vi.useFakeTimers();
    let fail = false;
    host.on("auth_send_otp", () => {
      if (fail) throw { code: "rateLimited", message: "Too many requests" };
      return signedOut;
    });
    const flow = await openFlow();
    flow.chooseMode("email_code");
    flow.setField("email", "ada@example.com");
    await flow.submit();
    expect(flow.snapshot()).toMatchObject({ step: "code", notice: NOTICES.signInCode });
    await flow.resend(); // still cooling down: nothing sent
    expect(names().filter((name) => name === "auth_send_otp")).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(60_000);
    fail = true;
    await flow.resend();
    expect(resendLabel(flow.snapshot())).toBe("Resend code in 60s");
    expect(flow.snapshot().error).toBe("Wait a moment, then try again. Too many requests");
    fail = false;
    await vi.advanceTimersByTimeAsync(60_000);
    await flow.resend();
    expect(flow.snapshot()).toMatchObject({ notice: NOTICES.resent, error: null });
  });

  it("resets a password with a code: the forms stay after the code, the account shows after the update", async () => {
    host.on("auth_send_otp", () => signedOut);
    host.on("auth_verify_otp", () => ((signedIn = true), signedInStatus));
    host.on("auth_update_password", () => signedInStatus);
    const flow = await openFlow();
    flow.chooseMode("recovery");
    flow.setField("email", "ada@example.com");
    await flow.submit();
    expect(flow.snapshot()).toMatchObject({ step: "code", notice: NOTICES.recoveryCode });
    flow.setField("code", " 123456 ");
    await flow.submit();
    expect(flow.snapshot()).toMatchObject({ step: "password", code: "", notice: NOTICES.newPassword, authenticated: false });
    expect(submitLabel(flow.snapshot())).toBe("Update password");
    flow.setField("password", "n3w");
    await flow.submit();
    expect(names()).toEqual(["auth_status", "auth_send_otp", "auth_verify_otp", "auth_update_password", "auth_status", "get_account"]);
    expect(host.calls[2]!.args).toEqual({ email: "ada@example.com", token: "123456" });
    expect(flow.snapshot()).toMatchObject({ account: personal, authenticated: true, password: "" });
  });

  it("asks again after an unauthorized account read: signed out without an error, else the advice", async () => {
    signedIn = true;
    host.on("get_account", () => {
      throw unauthorized;
    });
    const stillSignedIn = await openFlow();
    expect(stillSignedIn.snapshot()).toMatchObject({
      authenticated: true,
      account: null,
      loading: false,
      error: "Sign in again to continue. Your session is no longer valid. Expired.",
    });

    let statuses = 0;
    host.on("auth_status", () => (statuses++ === 0 ? signedInStatus : signedOut));
    const gone = await openFlow();
    expect(gone.snapshot()).toMatchObject({ authenticated: false, error: null, loading: false });
  });

  it("loads an admin's organization and members, and shows a members failure beside the account", async () => {
    signedIn = true;
    host.on("get_account", () => adminAccount());
    host.on("get_organization", () => ({ organization: { id: "o1", name: "Harrow", status: null } }));
    host.on("get_organization_members", () => ({ members }));
    const flow = await openFlow();
    expect(flow.snapshot().members).toEqual(members);

    host.on("get_organization_members", () => {
      throw { code: "forbidden", message: "Admins only" };
    });
    await flow.refresh();
    expect(flow.snapshot()).toMatchObject({
      account: adminAccount(),
      error: "Check your membership or ask an organization admin for access. Admins only",
    });
  });

  it.each<[string, Partial<NonNullable<AccountSummary["organization"]>>, string[], string]>([
    ["a plain member", { role: "member" }, ["get_organization"], "active"],
    ["a pending membership", { membership: "pending" }, [], "pending"],
    ["a suspended organization", { status: "suspended" }, [], "suspended"],
    ["an active organization", { status: "active" }, ["get_organization", "get_organization_members"], "active"],
  ])("%s: what is fetched and the membership label", async (_name, organization, fetched, label) => {
    signedIn = true;
    const account = adminAccount(organization);
    host.on("get_account", () => account);
    host.on("get_organization", () => ({ organization: { id: "o1", name: "Harrow", status: null } }));
    host.on("get_organization_members", () => ({ members }));
    const flow = await openFlow();
    expect(names().slice(2)).toEqual(fetched);
    expect(flow.snapshot().members).toEqual(fetched.includes("get_organization_members") ? members : []);
    expect(membershipLabel(account.organization!)).toBe(label);
  });

  it("reports its load and action failures under the flow auth; an unauthorized read only while still signed in", async () => {
    const reports: ErrorReport[] = [];
    const restore = setErrorSink((report) => reports.push(report));
    try {
      signedIn = true;
      host.on("get_account", () => {
        throw unauthorized;
      });
      await openFlow();
      expect(reports).toEqual([{ error: unauthorized, flow: "auth", handled: true, treatAuthzAsExpected: false }]);

      reports.length = 0;
      let statuses = 0;
      host.on("auth_status", () => (statuses++ === 0 ? signedInStatus : signedOut));
      await openFlow();
      expect(reports).toEqual([]);

      signedIn = true;
      host.on("auth_status", () => (signedIn ? signedInStatus : signedOut));
      const forbidden = { code: "forbidden", message: "Admins only" };
      host.on("get_account", () => adminAccount());
      host.on("get_organization", () => ({ organization: { id: "o1", name: "Harrow", status: null } }));
      host.on("get_organization_members", () => {
        throw forbidden;
      });
      const flow = await openFlow();
      const refused = { code: "http", message: "The service answered 500" };
      host.on("organization_member_action", () => {
        throw refused;
      });
      await flow.memberAction("u1", "approve");
      expect(reports.map((report) => [report.error, report.flow, report.treatAuthzAsExpected])).toEqual([
        [forbidden, "auth", undefined],
        [refused, "auth", undefined],
      ]);
    } finally {
      restore();
    }
  });

  it("runs one action at a time and reloads once it is done", async () => {
    signedIn = true;
    host.on("get_account", () => adminAccount());
    host.on("get_organization", () => ({ organization: { id: "o1", name: "Harrow", status: null } }));
    host.on("get_organization_members", () => ({ members }));
    const approval = deferred<unknown>();
    host.on("organization_member_action", () => approval.promise);
    const flow = await openFlow();
    const first = flow.memberAction("u1", "approve");
    expect(flow.snapshot().busy).toBe(true);
    await flow.memberRole("u2", "member"); // refused while busy
    approval.resolve({ ok: true });
    await first;
    const actions = host.calls.filter((call) => call.name.startsWith("organization_member"));
    expect(actions).toEqual([{ name: "organization_member_action", args: { userId: "u1", action: "approve" } }]);
    expect(names().slice(-4)).toEqual(["auth_status", "get_account", "get_organization", "get_organization_members"]);
    expect(flow.snapshot().busy).toBe(false);
  });

  it("drops a load that began before sign-out", async () => {
    signedIn = true;
    const flow = await openFlow();
    const slowAccount = deferred<AccountSummary>();
    host.on("get_account", () => slowAccount.promise);
    const load = flow.refresh();
    await settle();
    flow.setField("password", "typed");
    await flow.signOut();
    slowAccount.resolve(personal);
    await load;
    const state: AccountState = flow.snapshot();
    expect(state).toMatchObject({ authenticated: false, account: null, loading: false, password: "" });
  });
});
