import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { ExportMenu } from "./menus";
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
