import { afterEach, describe, expect, it } from "vitest";
import { destroyTestEditors, doc, makeEditor, paragraph, text } from "../../editor/testDocs";
import type { PrivateTerm } from "../../editor/privacyMarks";
import type { PrivacyDetector } from "./maskText";
import type { PrivacyControllerState } from "./privacyErrors";
import { PrivacyVault } from "./privacyVault";
import { requestStaleness } from "./requestStaleness";

afterEach(() => destroyTestEditors());

const STALE = "Privacy mode stopped this request: the document, its private terms or the screening model changed while the request was being prepared. Try again.";

function world() {
  const editor = makeEditor(doc(paragraph(text("Ann Smith works in Paris."))));
  const detector: PrivacyDetector = { detect: async () => [] };
  const w = {
    editor,
    session: { privacyVault: new PrivacyVault() as object, writePause: null as string | null, externalConflict: false, id: "s1", terms: [{ value: "Zorblat" }] as PrivateTerm[], read: () => ({ id: w.session.id, privacyTerms: w.session.terms }) },
    detector: detector as PrivacyDetector | null,
    state: { kind: "ready", loadMs: 1 } as PrivacyControllerState,
    aborted: false,
  };
  const check = requestStaleness(w.session, editor, { detector: () => w.detector, getState: () => w.state }, () => (w.aborted ? new Error("cancelled") : null));
  return { w, check };
}

type World = ReturnType<typeof world>["w"];

describe("requestStaleness", () => {
  it.each<[string, (w: World) => void]>([
    ["the session replaced", (w) => (w.session.id = "s2")],
    ["the vault replaced", (w) => (w.session.privacyVault = new PrivacyVault())],
    ["writes paused", (w) => (w.session.writePause = "A document is being reloaded.")],
    ["an outside change pending", (w) => (w.session.externalConflict = true)],
    ["a term added", (w) => (w.session.terms = [...w.session.terms, { value: "Ann" }])],
    ["a term's kind changed", (w) => (w.session.terms = [{ value: "Zorblat", kind: "ORG" }])],
    ["the model reloaded", (w) => (w.detector = { detect: async () => [] })],
    ["screening no longer ready", (w) => (w.state = { kind: "loading", received: 0, total: 1 })],
    ["the editor destroyed", (w) => w.editor.destroy()],
  ])("is stale once %s, bound to the document or not", (_name, change) => {
    const { w, check } = world();
    check.verify(true);
    change(w);
    expect(() => check.verify(false)).toThrow(STALE);
    expect(() => check.verify(true)).toThrow(STALE);
  });

  it("counts an edit only while the request is bound to the document, and a cancellation first of all", () => {
    const { w, check } = world();
    w.session.terms = [{ value: "Zorblat", kind: "MANUAL" }];
    w.editor.commands.insertContentAt(1, "Dr ");
    expect(() => check.verify(false)).not.toThrow();
    expect(() => check.verify(true)).toThrow(STALE);
    w.aborted = true;
    expect(() => check.verify(false)).toThrow("cancelled");
  });
});
