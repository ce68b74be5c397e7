import type { Editor } from "@tiptap/core";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { destroyTestEditors, doc, makeEditor, paragraph, text } from "../editor/testDocs";
import type { PrivacyState } from "./privacyController";
import { PrivacyHighlight, privacyScanSummary } from "./release/privacyHighlight";
import type { PrivacyScanSource } from "./masking/privacyMasker";
import { privacyEditorPlugins } from "./privacyPlugins";
import { PrivacyVault } from "./masking/privacyVault";
import { findTextOccurrences, validNotPrivateSpans } from "./release/privateMarks";
import { tableDetector } from "./screening/testDetector";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The screens read privacy mode through its one instance; here it is a fixed state the test sets.
const mode = vi.hoisted(() => ({ state: { kind: "ready", loadMs: 1 } as unknown, listeners: new Set<() => void>(), version: 0 }));
vi.mock("./privacyInstance", async () => {
  const { useSyncExternalStore } = await import("react");
  return {
    usePrivacyMode: () => {
      useSyncExternalStore(
        (listener) => (mode.listeners.add(listener), () => void mode.listeners.delete(listener)),
        () => mode.version,
      );
      return { policy: true, state: mode.state, controller: {} };
    },
  };
});
const { PrivacyIndicator, PrivacySelectionButtons } = await import("./PrivacyControls");
const { planMarkPrivate } = await import("./release");
const { applyMarkAll } = await import("./privacyActions");

function setState(state: PrivacyState): void {
  mode.state = state;
  mode.version += 1;
  for (const listener of mode.listeners) listener();
}

afterEach(() => {
  destroyTestEditors();
  document.body.replaceChildren();
});

async function mounted(lines: string[], debounceMs = 0): Promise<Editor> {
  const detector = tableDetector({ "Ann Smith": "PERSON" });
  const source: PrivacyScanSource = {
    enabled: () => true,
    detector: () => detector,
    terms: () => [],
    vault: () => new PrivacyVault(),
  };
  const editor = makeEditor(doc(...lines.map((line) => paragraph(text(line)))), {
    slots: { privacy: [...privacyEditorPlugins(), PrivacyHighlight.configure({ source, debounceMs })] },
  });
  document.body.append(editor.view.dom);
  const element = document.createElement("div");
  document.body.append(element);
  await act(async () =>
    createRoot(element).render(
      <>
        <PrivacyIndicator editor={editor} />
        <span className="selection-buttons">
          <PrivacySelectionButtons editor={editor} />
        </span>
      </>,
    ),
  );
  await settled(editor);
  return editor;
}

async function settled(editor: Editor): Promise<void> {
  for (let i = 0; i < 200 && privacyScanSummary(editor.state).scanning; i++) await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
  expect(privacyScanSummary(editor.state).scanning).toBe(false);
}

const live = () => document.querySelector(".privacy-live")!;
const word = () => document.querySelector(".privacy-indicator-word")!.textContent;
const menu = () => document.querySelector<HTMLElement>(".privacy-mark-menu");
const items = () => [...(menu()?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? [])];

/** `detail` 0: the click Enter makes on a focused highlight; 1: the pointer's. */
async function click(element: Element, detail = 0): Promise<void> {
  await act(async () => void element.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: 10, clientY: 10, detail })));
}

describe("the privacy indicator", () => {
  it("announces a state once, keeps quiet through the re-scan after an edit, and speaks an error as an alert", async () => {
    const editor = await mounted(["Ann Smith was here."], 100);
    expect(word()).toBe("Ready");
    const ready = live().textContent;
    expect(ready).toBe("Privacy mode: Ready. Ready — screening runs on this device. 1 detected · 0 marked.");
    await act(async () => void editor.commands.insertContentAt(editor.state.doc.content.size - 1, "!"));
    expect(word()).toBe("Scanning");
    expect(live().textContent).toBe(ready);
    await settled(editor);
    expect(live().textContent).toBe(ready);

    await act(async () => setState({ kind: "error", stage: "load", message: "The model did not load.", code: "io" }));
    expect(live().getAttribute("role")).toBe("alert");
    expect(live().textContent).toContain("Privacy mode: Error. The model did not load.");
    await act(async () => setState({ kind: "ready", loadMs: 1 }));
  });
});

describe("the selection buttons and the indicator follow the editor", () => {
  const buttons = () => [...document.querySelectorAll(".selection-buttons button")].map((button) => button.textContent!.trim());
  const select = (editor: Editor, from: number, to: number) => act(async () => void editor.commands.setTextSelection({ from, to }));

  it("shows the buttons the selection calls for, none for a caret or while typing, and the marked count after a term is marked", async () => {
    const editor = await mounted(["Ann Smith was here."]);
    const name = findTextOccurrences(editor.state.doc, "Ann Smith")[0]!;
    const was = findTextOccurrences(editor.state.doc, "was")[0]!;
    const cases: [string, number, number, string[]][] = [
      ["a detected name", name.from, name.to, ["Not private", "Not private everywhere"]],
      ["a plain word", was.from, was.to, ["Mark all private"]],
      ["the caret", was.to, was.to, []],
      ["the name again, after the caret", name.from, name.to, ["Not private", "Not private everywhere"]],
    ];
    for (const [what, from, to, shown] of cases) {
      await select(editor, from, to);
      expect(buttons(), what).toEqual(shown);
    }
    await select(editor, was.to, was.to);
    await act(async () => void editor.commands.insertContent("n"));
    expect(buttons()).toEqual([]);
    await settled(editor);
    await select(editor, was.from, was.to + 1);
    expect(buttons()).toEqual(["Mark all private"]);

    expect(live().textContent).toContain("1 detected · 0 marked");
    const plan = planMarkPrivate(editor.state);
    if ("reason" in plan) throw new Error(plan.reason);
    await act(async () => applyMarkAll(editor, plan, false));
    expect(live().textContent).toContain("· 1 marked");
  });
});

describe("the highlight menu", () => {
  it("offers Not private on a detected value and, on the span it makes, Remove Not private; arrows move, Keep closes", async () => {
    const editor = await mounted(["Say hello to Ann Smith today."]);
    await click(editor.view.dom.querySelector(".private-span.private-detected")!);
    expect(menu()!.querySelector(".privacy-mark-menu-note")!.textContent).toBe("Detected as private: Ann Smith. It is replaced before anything is sent.");
    expect(items().map((item) => item.textContent)).toEqual(["Not private here", "Not private everywhere", "Keep"]);
    expect(document.activeElement).toBe(items()[0]);
    await act(async () => void menu()!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    expect(document.activeElement).toBe(items()[1]);
    await act(async () => items()[2]!.click());
    expect(menu()).toBeNull();

    // Opened by the pointer, the text keeps focus until an arrow key moves into the menu.
    await click(editor.view.dom.querySelector(".private-span.private-detected")!, 1);
    expect(document.activeElement).not.toBe(items()[0]);
    await act(async () => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    expect(document.activeElement).toBe(items()[0]);
    await act(async () => items()[0]!.click());
    const found = findTextOccurrences(editor.state.doc, "Ann Smith")[0]!;
    expect(validNotPrivateSpans(editor.state.doc).map((span) => [span.text, span.from, span.to])).toEqual([["Ann Smith", found.from, found.to]]);

    await click(editor.view.dom.querySelector(".not-private-span")!);
    expect(menu()!.querySelector(".privacy-mark-menu-note")!.textContent).toBe("Not private: Ann Smith. It is sent as written while it stays unchanged.");
    expect(items().map((item) => item.textContent)).toEqual(["Mark all private", "Remove Not private", "Keep"]);
    await act(async () => items()[1]!.click());
    expect(validNotPrivateSpans(editor.state.doc)).toEqual([]);
  });
});
