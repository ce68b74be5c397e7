import type { Editor, JSONContent } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { parseMarkdownDocument } from "../editor/markdown";
import { destroyTestEditors, doc, makeEditor, paragraph, text } from "../editor/testDocs";
import type { PrivateTerm } from "../editor/privacyMarks";
import { planNotPrivate } from "./privacyEditing";
import { privacyMasker } from "./privacyMasker";
import { privacyEditorPlugins } from "./privacyPlugins";
import { placeReleasedFills, prepareRelease, releaseGuard, type ReleasePlan } from "./privacyRelease";
import { PrivacyVault } from "./privacyVault";
import { findTextOccurrences } from "./privateMarks";
import { tableDetector } from "./testDetector";

afterEach(() => destroyTestEditors());

function world(content: JSONContent, terms: PrivateTerm[] = []) {
  const editor = makeEditor(content, { slots: { privacy: privacyEditorPlugins() } });
  const vault = new PrivacyVault();
  const masker = privacyMasker({
    vault,
    manualTerms: () => terms,
    detector: () => tableDetector({ "Ann Smith": "PERSON", Paris: "LOCATION" }),
    state: () => ({ kind: "ready", loadMs: 1 }),
  });
  return { editor, vault, masker, terms };
}

/** Not private over the nth copy of `value`; `allowed`: the private values the user let go inside it. */
function notPrivate(editor: Editor, value: string, nth = 0, allowed?: string[]): void {
  const range = findTextOccurrences(editor.state.doc, value)[nth]!;
  const plan = planNotPrivate(editor.state, [range], { scan: null, ...(allowed ? { duplicateValues: allowed, everywhere: true } : {}) });
  if ("reason" in plan) throw new Error(plan.reason);
  editor.view.dispatch(plan.tr);
}

/** The user message as the agent builds it, screened and released, through the outbound step. */
function send(plan: ReleasePlan, w: ReturnType<typeof world>, change: (messages: { role: string; content: string }[]) => { role: string; content: string }[] = (m) => m) {
  const screened = [{ role: "system", content: "Rules." }, { role: "user", content: `Document:\n${plan.screened.doc}` }];
  const released = placeReleasedFills([{ role: "system", content: "Rules." }, { role: "user", content: `Document:\n${plan.markers.doc}` }], plan.fills, plan.nonce, plan.fillGroups, plan.fillConsent);
  const guard = releaseGuard({
    screened, released, fragments: plan.fragments, revealed: plan.revealed, duplicateChecks: plan.duplicateChecks, vault: w.vault,
    manualTerms: () => w.terms, verify: () => {}, toolRounds: false, offeredTools: new Set(), nonce: plan.nonce, staticText: "Rules.",
  });
  return guard.outbound(change(screened));
}

describe("releasing text marked Not private", () => {
  it("sends the span as written and the rest masked; a masked copy elsewhere stops it unless the user let that copy go", async () => {
    const alone = world(doc(paragraph(text("Ann Smith lives in Paris."))));
    notPrivate(alone.editor, "Paris");
    const plan = (await prepareRelease(alone.editor.state.doc, alone.masker))!;
    expect(plan.fills).toEqual(["Paris"]);
    expect(plan.screened.doc).toBe('<PII type="PERSON" id="1"/> lives in <PII type="LOCATION" id="2"/>.');
    expect(send(plan, alone)[1]!.content).toBe('Document:\n<PII type="PERSON" id="1"/> lives in Paris.');

    const twice = world(doc(paragraph(text("Ann Smith lives in Paris.")), paragraph(text("Paris is far."))));
    notPrivate(twice.editor, "Paris");
    const conflicting = (await prepareRelease(twice.editor.state.doc, twice.masker))!;
    expect(() => send(conflicting, twice)).toThrow(expect.objectContaining({ code: "privacyRelease", reason: "conflict" }));

    // "Leave as is": the span carries the user's consent for that value.
    const left = world(doc(paragraph(text("Ann Smith lives in Paris.")), paragraph(text("Paris is far."))));
    notPrivate(left.editor, "Paris", 0, ["Paris"]);
    const consented = (await prepareRelease(left.editor.state.doc, left.masker))!;
    expect(send(consented, left)[1]!.content).toBe('Document:\n<PII type="PERSON" id="1"/> lives in Paris.\n\n<PII type="LOCATION" id="2"/> is far.');
  });

  it("carries Markdown characters and a leading number exactly as typed, joined across formatting", async () => {
    const typed = "1. Costs *rose* by [5] #tags";
    const w = world(doc(paragraph(text("1. Costs "), text("*rose*", { type: "bold" }), text(" by [5] #tags"))));
    notPrivate(w.editor, typed);
    const plan = (await prepareRelease(w.editor.state.doc, w.masker))!;
    const released = placeReleasedFills([{ role: "user", content: plan.markers.doc }], plan.fills, plan.nonce, plan.fillGroups, plan.fillConsent)[0]!;
    expect(released.placements).toEqual([{ start: 0, end: released.content!.length, group: 0, manual: false }]);
    const read = parseMarkdownDocument(released.content!);
    const paragraphText = (read.content![0]!.content ?? []).map((node) => node.text).join("");
    expect(read.content).toHaveLength(1);
    expect(paragraphText).toBe(typed);
  });

  it("refuses what it cannot carry: a backquote in code, a nonce it cannot avoid, a trimmed conversation, tool rounds it did not offer", async () => {
    const code = world(doc(paragraph(text("Run "), text("a`b", { type: "code" }), text(" now."))));
    notPrivate(code.editor, "a`b");
    await expect(prepareRelease(code.editor.state.doc, code.masker)).rejects.toMatchObject({ reason: "unsupported" });

    const zeros = `npr${"0".repeat(32)}`;
    const nonce = world(doc(paragraph(text(`Key ${zeros} here.`)), paragraph(text("Paris"))));
    notPrivate(nonce.editor, "Paris");
    const draws: number[] = [];
    const random = (fill: number[]) => () => new Uint8Array(16).fill((draws.push(1), fill[draws.length - 1] ?? 0));
    await expect(prepareRelease(nonce.editor.state.doc, nonce.masker, { random: random([0, 0, 0, 0, 0x11]) })).rejects.toMatchObject({ reason: "unsupported" });
    expect(draws).toHaveLength(4);
    draws.length = 0;
    expect((await prepareRelease(nonce.editor.state.doc, nonce.masker, { random: random([0, 0, 0, 0x11]) }))!.nonce).toBe(`npr${"11".repeat(16)}`);

    const w = world(doc(paragraph(text("Ann Smith lives in Paris."))));
    notPrivate(w.editor, "Paris");
    const plan = (await prepareRelease(w.editor.state.doc, w.masker))!;
    expect(() => send(plan, w, (m) => m.slice(1))).toThrow(expect.objectContaining({ reason: "unsupported" }));
    expect(() => send(plan, w, (m) => [...m, { role: "tool", content: "{}" }])).toThrow(expect.objectContaining({ reason: "unsupported" }));
  });
});
