import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { TemplateRecord } from "../formats/templateRecord";
import type { DraftStatus } from "./draftingController";
import { TemplateIndicator } from "./TemplateScreens";
import { describeTemplateStatus } from "./templateStatus";
import { contractOf } from "./testDrafting";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const unmounts: (() => void)[] = [];
afterEach(() => unmounts.splice(0).forEach((unmount) => unmount()));

const contract = contractOf([{ id: "s1" }, { id: "s2" }]);
const staging = (run: Record<string, unknown>) =>
  ({
    kind: "generated", stateVersion: 1, instanceId: "i", pinned: { syntaxVersion: 1, source: "", sourceHash: "h", contract },
    brief: "", evidence: [], search: false, phase: "staging", run, questions: [], nextOrdinal: 1, revisions: [],
    sections: [{ sectionId: "s1", state: "generated", attempts: 1, updatedAt: 0 }],
  }) as unknown as TemplateRecord;

function indicator(record: TemplateRecord, status: DraftStatus) {
  const text = describeTemplateStatus(record, status, { pendingEdits: 0, templateErrors: 0, staleSections: 0 })!;
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  unmounts.push(() => act(() => root.unmount()));
  act(() => root.render(<TemplateIndicator status={text} authoring={false} onOpen={() => {}} />));
  return host.querySelector("button")!;
}

describe("the template indicator", () => {
  const idle: DraftStatus = { activity: "idle", message: null, error: null };
  const notPlaced: DraftStatus = {
    activity: "idle", error: "stale",
    message: "The draft couldn't be placed: the document changed while it was being written. Your edits are kept; nothing was overwritten.",
  };
  it.each([
    ["a draft that could not be placed", staging({ state: "paused", error: "stale" }), notPlaced, "Draft · Paused — the document changed while it was working"],
    ["a run stopped by a failure", staging({ state: "failed", error: "transport" }), idle, "Draft · Stopped — the connection to the model failed"],
    ["a run interrupted by a restart, which has no reason to give", staging({ state: "interrupted" }), idle, "Draft · Paused"],
    ["a cancelled run", staging({ state: "cancelled" }), idle, "Draft · Paused"],
  ])("%s shows its reason on the button", (_name, record, status, shown) => {
    const button = indicator(record, status);
    expect(button.textContent).toBe(shown);
    // The whole story stays in the button's name and tooltip.
    expect(button.title).toContain("Drafted document: ");
    if (status.message) expect(button.title).toContain(status.message);
  });
});
