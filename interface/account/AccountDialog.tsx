import { useEffect, useId, useRef, useState, useSyncExternalStore, type InputHTMLAttributes } from "react";
import { useDismissLayer } from "../ui/dismissStack";
import { keepTabInside, useReturnFocus } from "../ui/focusTrap";
import {
  AccountFlow,
  cooldownRunning,
  memberRoleShown,
  membershipLabel,
  resendLabel,
  submitLabel,
  usableMembership,
  type AccountField,
  type AccountMode,
  type AccountState,
} from "./accountFlow";
import type { AccountSummary, OrganizationMember } from "./commands";
import "./account.css";

export interface AccountDialogProps {
  onClose: () => void;
  onAccountChange?: (account: AccountSummary | null) => void;
}

const TABS: { mode: AccountMode; label: string }[] = [
  { mode: "sign_in", label: "Password sign in" },
  { mode: "sign_up", label: "Create account" },
  { mode: "email_code", label: "Email code" },
];

/** The account: sign-in forms while signed out, the account and its organization while signed in. */
export function AccountDialog({ onClose, onAccountChange }: AccountDialogProps) {
  const changed = useRef(onAccountChange);
  changed.current = onAccountChange;
  const [flow] = useState(() => new AccountFlow({ onAccountChange: (account) => changed.current?.(account) }));
  const state = useSyncExternalStore(flow.subscribe, flow.snapshot);
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDismissLayer(true, dialog, onClose);
  useReturnFocus(true);

  useEffect(() => {
    void flow.refresh();
    const onFocus = () => void flow.refresh();
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      flow.dispose();
    };
  }, [flow]);

  // The focus stays inside; once the forms are shown, it starts on their first field.
  const placed = useRef(false);
  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    const field = placed.current ? null : element.querySelector<HTMLInputElement>("input:not(:disabled)");
    if (field && (document.activeElement === element || !element.contains(document.activeElement))) {
      placed.current = true;
      field.focus();
    } else if (!element.contains(document.activeElement)) element.focus();
  });

  const status = statusLine(state);
  return (
    <div className="modal-scrim">
      <div
        ref={dialog}
        className="account-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={keepTabInside}
      >
        <h2 id={titleId} className="account-title">
          Account
        </h2>
        {status && <p className="account-status">{status}</p>}
        {!state.loading && state.authenticated === false && <SignInForms flow={flow} state={state} />}
        {!state.loading && state.authenticated === true && !state.account && (
          <div className="account-section">
            <p className="account-line">You are signed in, but account details could not be loaded.</p>
            <div className="button-row">
              <button type="button" className="button" disabled={state.busy} onClick={() => void flow.refresh()}>
                Retry account
              </button>
              <SignOutButton flow={flow} state={state} />
            </div>
          </div>
        )}
        {state.account && <AccountView flow={flow} state={state} account={state.account} />}
        {state.notice && (
          <p className="account-notice" role="status">
            {state.notice}
          </p>
        )}
        {state.error && (
          <p className="account-error" role="alert">
            {state.error}
          </p>
        )}
        <div className="button-row account-footer">
          {state.authenticated === true && state.account && (
            <button type="button" className="button" disabled={state.busy || state.loading} onClick={() => void flow.refresh()}>
              {state.loading ? "Refreshing…" : "Refresh"}
            </button>
          )}
          <button type="button" className="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

function statusLine(state: AccountState): string | null {
  if (!state.loading || state.account) return null;
  if (state.authenticated !== false) return "Loading account…";
  return state.busy ? "Checking sign-in…" : null;
}

interface FlowProps {
  flow: AccountFlow;
  state: AccountState;
}

function SignInForms({ flow, state }: FlowProps) {
  const { mode, step, busy } = state;
  const codeStep = (mode === "email_code" || mode === "recovery") && step === "code";
  const passwordLabel =
    mode === "sign_in" || mode === "sign_up" ? "Password" : mode === "recovery" && step === "password" ? "New password" : null;
  return (
    <div className="account-section">
      <div className="account-tabs" role="tablist" aria-label="Account action">
        {TABS.map((tab) => (
          <button
            key={tab.mode}
            type="button"
            role="tab"
            className="account-tab"
            aria-selected={mode === tab.mode}
            onClick={() => flow.chooseMode(tab.mode)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <form
        className="account-form"
        onSubmit={(event) => {
          event.preventDefault();
          void flow.submit();
        }}
      >
        <Field flow={flow} state={state} field="email" label="Email" type="email" autoComplete="email" />
        {codeStep && (
          <Field flow={flow} state={state} field="code" label="One-time code" inputMode="numeric" autoComplete="one-time-code" />
        )}
        {passwordLabel && (
          <Field
            flow={flow}
            state={state}
            field="password"
            label={passwordLabel}
            type="password"
            autoComplete={mode === "sign_in" ? "current-password" : "new-password"}
          />
        )}
        <div className="button-row">
          <button type="submit" className="button primary" disabled={busy || state.email.trim() === ""}>
            {submitLabel(state)}
          </button>
          {codeStep && (
            <button
              type="button"
              className="link-button"
              disabled={busy || cooldownRunning(state)}
              onClick={() => void flow.resend()}
            >
              {resendLabel(state)}
            </button>
          )}
        </div>
        {mode === "sign_in" && (
          <button type="button" className="link-button account-forgot" onClick={() => flow.chooseMode("recovery")}>
            Forgot password? Reset with a code
          </button>
        )}
      </form>
    </div>
  );
}

type FieldProps = FlowProps & { field: AccountField; label: string } & Pick<
    InputHTMLAttributes<HTMLInputElement>,
    "type" | "inputMode" | "autoComplete"
  >;

function Field({ flow, state, field, label, ...input }: FieldProps) {
  return (
    <label className="account-field">
      <span className="account-field-label">{label}</span>
      <input
        {...input}
        className="text-field"
        value={state[field]}
        onChange={(event) => flow.setField(field, event.target.value)}
      />
    </label>
  );
}

function SignOutButton({ flow, state }: FlowProps) {
  return (
    <button type="button" className="button" disabled={state.busy} onClick={() => void flow.signOut()}>
      Sign out
    </button>
  );
}

function AccountView({ flow, state, account }: FlowProps & { account: AccountSummary }) {
  const organization = account.organization;
  const usable = usableMembership(organization);
  const showMembers = usable && organization?.role === "admin" && state.members.length > 0;
  return (
    <div className="account-section">
      <p className="account-email">{account.email}</p>
      {account.account_type !== "personal" && (
        <div className="account-organization">
          <p className="account-line">
            <span className="account-org-name">{organization?.name || "Organization"}</span>
            {organization && <span className="chip account-membership">{membershipLabel(organization)}</span>}
          </p>
          {!usable && (
            <p className="account-hint">Managed AI and custom providers are unavailable until this membership is active.</p>
          )}
          {showMembers && <OrganizationMembersPanel flow={flow} state={state} />}
        </div>
      )}
      <div className="button-row">
        <SignOutButton flow={flow} state={state} />
      </div>
    </div>
  );
}

function OrganizationMembersPanel({ flow, state }: FlowProps) {
  return (
    <section className="account-members" aria-label="Members">
      <h3 className="account-members-title">Members</h3>
      <ul className="account-member-list">
        {state.members.map((member) => (
          <li key={member.user_id} className="account-member">
            <span className="account-member-who">
              <strong>{member.email}</strong>
              <span className="account-member-state">
                {member.status} · {memberRoleShown(member)}
              </span>
            </span>
            <MemberButtons flow={flow} busy={state.busy} member={member} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function MemberButtons({ flow, busy, member }: { flow: AccountFlow; busy: boolean; member: OrganizationMember }) {
  const id = member.user_id;
  if (member.status === "pending")
    return (
      <span className="button-row">
        <button type="button" className="button small" disabled={busy} onClick={() => void flow.memberAction(id, "approve")}>
          Approve
        </button>
        <button type="button" className="button small" disabled={busy} onClick={() => void flow.memberAction(id, "deny")}>
          Deny
        </button>
      </span>
    );
  if (member.status !== "active") return null;
  const other = memberRoleShown(member) === "admin" ? "member" : "admin";
  return (
    <span className="button-row">
      <button type="button" className="button small" disabled={busy} onClick={() => void flow.memberRole(id, other)}>
        Make {other}
      </button>
      <button type="button" className="button small danger" disabled={busy} onClick={() => void flow.memberAction(id, "deactivate")}>
        Deactivate
      </button>
    </span>
  );
}
