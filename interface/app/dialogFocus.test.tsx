import { act, useState, type ReactElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { AccountDialog } from "../account/AccountDialog";
import { FeedbackDialog } from "../announcements/FeedbackDialog";
import { WhatsNewDialog } from "../announcements/WhatsNewDialog";
import { setHostForTesting, type KorvelHost } from "../host/bridge";
import { RecoveryDialog } from "../session/dialogs";
import type { RecoveryEntry } from "../session/recoveryClient";
import { NoticesDialog } from "../settings/NoticesDialog";
import { SettingsDialog } from "../settings/SettingsDialog";

// Where the focus goes when a dialog of the window closes: back to what opened
// it, or to the editor when nothing had it; never to the page's body.

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const cleanups: (() => void)[] = [];
afterEach(() => cleanups.splice(0).forEach((cleanup) => cleanup()));

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

/** A host that answers the account dialog as signed out and refuses everything else. */
const signedOutHost: KorvelHost = {
  invoke: async (name) => {
    if (name === "auth_status") return JSON.stringify({ authenticated: false, email: null, verification_required: false });
    throw { code: "notConfigured", message: "Not here." };
  },
  invokeBytes: async () => {
    throw { code: "notConfigured", message: "Not here." };
  },
  listen: () => () => {},
  channel: () => ({ id: 1, close: () => {} }),
};

const dialogs: [string, (close: () => void) => ReactElement][] = [
  ["Settings", (close) => <SettingsDialog onClose={close} />],
  ["Send feedback", (close) => <FeedbackDialog onClose={close} ports={{}} />],
  ["Account", (close) => <AccountDialog onClose={close} />],
  ["Third-party notices", (close) => <NoticesDialog onClose={close} />],
  [
    "What's new",
    (close) => <WhatsNewDialog mode="manual" items={[]} source={null} loading={false} fetchedAt={null} onSeen={() => {}} onClose={close} onOpenLink={() => {}} onSignIn={() => {}} />,
  ],
];

/** The window in small: an editor, a button that opens the dialog, and the dialog while open. */
function mountWindow(dialog: (close: () => void) => ReactElement) {
  setHostForTesting(signedOutHost);
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  let open: (() => void) | null = null;
  function Window() {
    const [shown, setShown] = useState(false);
    open = () => setShown(true);
    return (
      <>
        <div className="doc-editor" contentEditable tabIndex={0} suppressContentEditableWarning />
        <button type="button" className="opener" onClick={() => setShown(true)}>Open</button>
        {shown && dialog(() => setShown(false))}
      </>
    );
  }
  act(() => root.render(<Window />));
  cleanups.push(() => {
    act(() => root.unmount());
    host.remove();
    setHostForTesting(undefined);
  });
  const opener = host.querySelector<HTMLButtonElement>(".opener")!;
  const editor = host.querySelector<HTMLElement>(".doc-editor")!;
  const dialogElement = () => host.querySelector<HTMLElement>('[aria-modal="true"]');
  const escape = () => act(() => void (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
  return { opener, editor, dialogElement, escape, open: () => act(() => open!()) };
}

describe("closing a dialog with Escape", () => {
  it.each(dialogs)("%s gives the focus back to what opened it", async (_name, dialog) => {
    const window = mountWindow(dialog);
    act(() => {
      window.opener.focus();
      window.opener.click();
    });
    await settle();
    expect(window.dialogElement()).not.toBeNull();
    expect(window.dialogElement()!.contains(document.activeElement)).toBe(true);
    window.escape();
    expect(window.dialogElement()).toBeNull();
    expect(document.activeElement).toBe(window.opener);
  });

  it.each(dialogs)("%s opened while nothing had the focus gives it to the editor", async (_name, dialog) => {
    const window = mountWindow(dialog);
    (document.activeElement as HTMLElement | null)?.blur();
    window.open();
    await settle();
    window.escape();
    expect(window.dialogElement()).toBeNull();
    expect(document.activeElement).toBe(window.editor);
  });
});

describe("the account dialog", () => {
  it("opens signed out with the focus on its first field, the e-mail address", async () => {
    const window = mountWindow((close) => <AccountDialog onClose={close} />);
    act(() => {
      window.opener.focus();
      window.opener.click();
    });
    await settle();
    await settle();
    const email = window.dialogElement()!.querySelector<HTMLInputElement>('input[type="email"]');
    expect(email).not.toBeNull();
    expect(document.activeElement).toBe(email);
  });
});

describe("the recovery dialog", () => {
  it("restoring the work it offers at start leaves the focus in the editor", async () => {
    const entry = { id: "r1", displayName: "Notes", checkpointedAt: 1, error: null } as unknown as RecoveryEntry;
    const window = mountWindow((close) => <RecoveryDialog entries={[entry]} onRestore={close} onDiscard={() => {}} onLater={close} />);
    (document.activeElement as HTMLElement | null)?.blur();
    window.open();
    await settle();
    const restore = [...window.dialogElement()!.querySelectorAll("button")].find((button) => button.textContent === "Restore")!;
    act(() => restore.click());
    expect(window.dialogElement()).toBeNull();
    expect(document.activeElement).toBe(window.editor);
  });
});
