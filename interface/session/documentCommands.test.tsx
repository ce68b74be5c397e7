import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { runDocumentMenuItem, useDocumentCommands } from "./SessionFrame";
import type { DocumentSessionController } from "./sessionController";
import type { SessionView } from "./sessionCore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const cleanups: (() => void)[] = [];
afterEach(() => cleanups.splice(0).forEach((cleanup) => cleanup()));

const idle = { pendingOpen: null, pendingClose: false, pendingImport: null, pendingExport: null, recoveries: [], leaveHeld: false, reloading: false, dirty: true } as unknown as SessionView;

/** A controller that records which document command ran, with the native menu's listener exposed. */
function recordingController() {
  const ran: string[] = [];
  let menu: ((item: string) => void) | null = null;
  const controller = {
    getSnapshot: () => idle,
    newDocument: async () => void ran.push("new"),
    open: async () => void ran.push("open"),
    save: async () => void ran.push("save"),
    saveCopy: async () => void ran.push("copy"),
    files: {
      onDocumentMenu: (listener: (item: string) => void) => {
        menu = listener;
        return () => (menu = null);
      },
    },
  } as unknown as DocumentSessionController;
  return { controller, ran, chooseFromMenu: (item: string) => menu?.(item) };
}

function Commands({ controller }: { controller: DocumentSessionController }) {
  useDocumentCommands(controller, idle, true);
  return null;
}

function mountCommands(controller: DocumentSessionController) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(<Commands controller={controller} />));
  cleanups.push(() => {
    act(() => root.unmount());
    host.remove();
  });
}

/** A page dialog as every modal surface marks itself while it is up. */
function openPageDialog(): void {
  const dialog = document.createElement("div");
  dialog.setAttribute("role", "dialog");
  dialog.setAttribute("aria-modal", "true");
  document.body.append(dialog);
  cleanups.push(() => dialog.remove());
}

const press = (key: string, shiftKey = false) =>
  window.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, shiftKey, bubbles: true, cancelable: true }));

describe("document commands behind a page dialog", () => {
  const menuItems = [
    ["document-new", "new"],
    ["document-open", "open"],
    ["document-save", "save"],
    ["document-copy", "copy"],
  ] as const;
  const keys = [
    ["n", false, "new"],
    ["o", false, "open"],
    ["s", false, "save"],
    ["S", true, "copy"],
  ] as const;

  it("the native menu's items and the shortcuts run while no dialog is up", () => {
    const { controller, ran, chooseFromMenu } = recordingController();
    mountCommands(controller);
    for (const [item] of menuItems) chooseFromMenu(item);
    for (const [key, shift] of keys) press(key, shift);
    expect(ran).toEqual([...menuItems.map(([, command]) => command), ...keys.map(([, , command]) => command)]);
    for (const [item] of menuItems) runDocumentMenuItem(controller, item);
    expect(ran).toHaveLength(12);
  });

  it("are all ignored while a dialog of the page (settings, account, what's new, update, notices) is open", () => {
    const { controller, ran, chooseFromMenu } = recordingController();
    mountCommands(controller);
    openPageDialog();
    for (const [item] of menuItems) chooseFromMenu(item);
    for (const [item] of menuItems) runDocumentMenuItem(controller, item);
    for (const [key, shift] of keys) press(key, shift);
    expect(ran).toEqual([]);
  });
});
