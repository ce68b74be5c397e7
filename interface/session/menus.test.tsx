import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { ExportMenu, NewMenu } from "./menus";
import type { SessionView } from "./sessionCore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const unmounts: (() => void)[] = [];
afterEach(() => unmounts.splice(0).forEach((unmount) => unmount()));

function openExportMenu(view: Partial<SessionView>, unresolvedQuestions: number): string[] {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  unmounts.push(() => act(() => root.unmount()));
  const nothing = () => {};
  const actions = { exportMd: nothing, exportTemplate: nothing, exportDocx: nothing, exportPptx: nothing };
  act(() => root.render(<ExportMenu view={{ unresolvedProposals: 2, templateKind: null, sourceKind: null, ...view } as SessionView} actions={actions} unresolvedQuestions={() => unresolvedQuestions} />));
  act(() => host.querySelector<HTMLButtonElement>("button.tool-button")!.click());
  return [...document.querySelectorAll(".menu-note")].map((note) => note.textContent ?? "");
}

describe("the export menu's notes", () => {
  it.each([
    ["generated", 1, ["1 question is unresolved; question markers are not exported."]],
    ["generated", 3, ["3 questions are unresolved; question markers are not exported."]],
    ["generated", 0, []],
    ["authoring", 2, []],
    [null, 2, []],
  ] as const)("a %s document with %i open questions", (templateKind, count, questionNotes) => {
    const notes = openExportMenu({ templateKind }, count);
    expect(notes).toEqual(["Exports contain accepted document text. .mdann preserves the review session.", "2 unresolved proposals", ...questionNotes]);
  });
});

describe("the New menu", () => {
  function openNewMenu(refusal: string | null) {
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    unmounts.push(() => act(() => root.unmount()));
    const chosen: string[] = [];
    const actions = {
      newDocument: () => chosen.push("document"),
      newTemplate: () => chosen.push("blank"),
      templateFromThisDocument: () => chosen.push("this"),
      templateFromAnotherDocument: () => chosen.push("another"),
    };
    act(() => root.render(<NewMenu actions={actions} shortcut="Ctrl+N" refusal={refusal} />));
    act(() => host.querySelector<HTMLButtonElement>("button.tool-button")!.click());
    const menu = () => document.querySelector<HTMLElement>('[role="menu"]');
    const labels = () => [...(menu()?.querySelectorAll('[role="menuitem"]') ?? [])].map((item) => item.querySelector(".menu-item-label")!.textContent);
    const focused = () => (document.activeElement as HTMLElement | null)?.querySelector(".menu-item-label")?.textContent;
    const press = (key: string) => act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
    const item = (label: string) => [...menu()!.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.querySelector(".menu-item-label")!.textContent === label)!;
    return { host, chosen, menu, labels, focused, press, item };
  }

  it("steps into New template with Right arrow and back with Left arrow, Escape and ‹ New", () => {
    const { menu, labels, focused, press, item, host } = openNewMenu(null);
    expect(host.querySelector(".tool-button")!.getAttribute("title")).toBe("New document (Ctrl+N) or template");
    expect(menu()!.getAttribute("aria-label")).toBe("New");
    expect(labels()).toEqual(["New document", "New template"]);
    press("ArrowDown");
    expect(focused()).toBe("New template");
    press("ArrowRight");
    expect(menu()!.getAttribute("aria-label")).toBe("New template");
    expect(labels()).toEqual(["‹ New", "Blank template", "Template from this document…", "Template from another document…"]);
    expect(focused()).toBe("‹ New");
    press("ArrowLeft");
    expect(menu()!.getAttribute("aria-label")).toBe("New");
    expect(focused()).toBe("New template");
    press("ArrowRight");
    press("Escape");
    expect(menu()!.getAttribute("aria-label")).toBe("New");
    expect(focused()).toBe("New template");
    press("ArrowRight");
    act(() => item("‹ New").click());
    expect(focused()).toBe("New template");
    press("Escape");
    expect(menu()).toBeNull();
  });

  it("disables Template from this document with its reason, and closes on a choice", () => {
    const { chosen, menu, press, item } = openNewMenu("Open or start a document first.");
    press("ArrowDown");
    press("ArrowRight");
    const fromThis = item("Template from this document…");
    expect(fromThis.disabled).toBe(true);
    expect(fromThis.querySelector(".menu-item-hint")!.textContent).toBe("Open or start a document first.");
    act(() => item("Template from another document…").click());
    expect(chosen).toEqual(["another"]);
    expect(menu()).toBeNull();
  });
});
