import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { useDismissLayer } from "../ui/dismissStack";
import { placeFloating, viewportSize } from "../ui/floating";
import { useReturnFocus } from "../ui/focusTrap";
import { moveMenuFocus } from "../ui/menuKeys";
import { accountInitials, type SignedInEmail } from "./identity";
import "./account.css";

export interface AccountMenuProps {
  identity: SignedInEmail;
  onOpenAccount: () => void;
  onOpenSettings?: () => void;
  onOpenNotices?: () => void;
  /** The settings command's shortcut as the platform writes it. */
  settingsShortcut?: string;
  /** Opens "What's new"; absent outside the desktop application. */
  onWhatsNew?: () => void;
  /** Some announcement has not been seen yet. */
  whatsNewUnseen?: boolean;
  /** Starts the practice document. */
  onTutorial?: () => void;
  onSendFeedback?: () => void;
  onFeedbackBoard?: () => void;
  onRoadmap?: () => void;
  /** Opens the update dialog with a manual check. */
  onCheckForUpdates?: () => void;
}

/** The avatar at the end of the header and the menu it opens. */
export function AccountMenu(props: AccountMenuProps) {
  const { identity, onOpenAccount, onOpenSettings, onOpenNotices, settingsShortcut, onWhatsNew, whatsNewUnseen } = props;
  const email = useSyncExternalStore(identity.subscribe, identity.current);
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: 0, top: 0 });
  const close = () => setOpen(false);
  useDismissLayer(open, menu, close);
  // Escape or a press outside gives the focus back to what had it; a chosen item puts it on the button first.
  useReturnFocus(open);
  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
  }, [open]);

  useLayoutEffect(() => {
    if (!open || !button.current || !menu.current) return;
    const anchor = button.current.getBoundingClientRect();
    const size = { width: menu.current.offsetWidth, height: menu.current.offsetHeight };
    setPosition(placeFloating({ left: anchor.right - size.width, top: anchor.top, bottom: anchor.bottom }, size, viewportSize(), 6));
  }, [open]);

  const choose = (run: () => void) => {
    setOpen(false);
    button.current?.focus();
    run();
  };

  const initials = accountInitials(email);
  return (
    <>
      <button
        ref={button}
        type="button"
        className="account-avatar-button"
        aria-label={whatsNewUnseen ? "Account menu (new updates)" : "Account menu"}
        aria-haspopup="menu"
        aria-expanded={open}
        title={email ? `Signed in as ${email} — account, settings and help` : "Account, settings and help"}
        onClick={() => setOpen(!open)}
      >
        {initials ? (
          <span className="account-avatar">{initials}</span>
        ) : (
          <span className="account-avatar anonymous">
            <PersonIcon />
          </span>
        )}
        {whatsNewUnseen && <span className="account-avatar-dot" aria-hidden="true" />}
      </button>
      {open && (
        <div ref={menu} className="floating-panel account-menu" role="menu" aria-label="Account menu" style={position} onKeyDown={moveMenuFocus}>
          <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(onOpenAccount)}>
            <span>Account…</span>
            {email && <span className="account-menu-second">Signed in as {email}</span>}
          </button>
          {onOpenSettings && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(onOpenSettings)}>
              <span>Settings…</span>
              {settingsShortcut && <span className="account-menu-second">{settingsShortcut}</span>}
            </button>
          )}
          <div role="separator" className="account-menu-separator" />
          {onWhatsNew && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(onWhatsNew)}>
              <span>
                What's new
                {whatsNewUnseen && (
                  <>
                    {" "}
                    <span className="account-menu-dot" aria-hidden="true" />
                    <span className="visually-hidden"> (new)</span>
                  </>
                )}
              </span>
            </button>
          )}
          {props.onTutorial && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(props.onTutorial!)}>
              <span>Tutorial</span>
            </button>
          )}
          {props.onSendFeedback && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(props.onSendFeedback!)}>
              <span>Send feedback</span>
            </button>
          )}
          {props.onFeedbackBoard && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(props.onFeedbackBoard!)}>
              <span>Feedback and voting</span>
              <span className="account-menu-second">Browse requests and vote (opens in browser)</span>
            </button>
          )}
          {props.onRoadmap && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(props.onRoadmap!)}>
              <span>Roadmap</span>
              <span className="account-menu-second">See what's planned and vote (opens in browser)</span>
            </button>
          )}
          {props.onCheckForUpdates && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(props.onCheckForUpdates!)}>
              <span>Check for updates…</span>
            </button>
          )}
          {onOpenNotices && (
            <button type="button" role="menuitem" className="account-menu-item" onClick={() => choose(onOpenNotices)}>
              <span>Third-party notices</span>
            </button>
          )}
        </div>
      )}
    </>
  );
}

function PersonIcon() {
  return (
    <svg className="icon" width={16} height={16} viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d="M8 8a2.75 2.75 0 1 0 0-5.5A2.75 2.75 0 0 0 8 8zM2.75 14c.4-2.9 2.6-4.5 5.25-4.5s4.85 1.6 5.25 4.5" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" />
    </svg>
  );
}
