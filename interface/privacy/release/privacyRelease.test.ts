import type { Editor, JSONContent } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { parseMarkdownDocument } from "../../editor/markdown";
import { bold, bulletList, comment, destroyTestEditors, doc, heading, image, makeEditor, paragraph, text } from "../../editor/testDocs";
import type { PrivateTerm } from "../../editor/privacyMarks";
import { planNotPrivate } from "./privacyEditing";
import { privacyMasker } from "../masking/privacyMasker";
import { privacyEditorPlugins } from "../privacyPlugins";
import { inDocumentJson, markersIn, placeReleasedFills, prepareRelease, releaseGuard, releaseShortcuts, type ReleasePlan } from "./privacyRelease";
import { PrivacyVault } from "../masking/privacyVault";
import { findTextOccurrences } from "./privateMarks";
import { tableDetector } from "../screening/testDetector";

afterEach(() => {
  releaseShortcuts.screenedBlocks = true;
  destroyTestEditors();
});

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

  it("writes the commented span with one placeholder per value, the part of a value inside it under its own, and a marker over released text", async () => {
    const w = world(doc(
      paragraph(text("Ann "), text("Smith lives in Paris.", comment("c1"))),
      paragraph(text("Paris and Ann Smith", { type: "bold" }), text(" met.")),
      paragraph(text("Ann Smith", comment("c1")), text(" is far from Paris.")),
    ));
    notPrivate(w.editor, "Paris");
    notPrivate(w.editor, "Paris", 1, ["Paris"]);
    const plan = (await prepareRelease(w.editor.state.doc, w.masker, { commentId: "c1" }))!;
    const marker = (n: number) => `\ue000${plan.nonce}:${n}\ue001`;
    expect(plan.screened.span).toBe('<PII type="PERSON" id="3"/> lives in <PII type="LOCATION" id="2"/>.\n\n<PII type="PERSON" id="1"/>');
    expect(plan.markers.span).toBe(`<PII type="PERSON" id="3"/> lives in ${marker(3)}.\n\n<PII type="PERSON" id="1"/>`);
    expect(plan.markers.doc).toBe(`<PII type="PERSON" id="1"/> lives in ${marker(1)}.\n\n**${marker(2)} and <PII type="PERSON" id="1"/>** met.\n\n<PII type="PERSON" id="1"/> is far from <PII type="LOCATION" id="2"/>.`);
    expect(plan.fills).toEqual(["Paris", "Paris", "Paris"]);
    expect(plan.fillGroups).toEqual([0, 1, 4]);
  });

  it.each<[string, JSONContent]>([
    ["in a text", doc(paragraph(text("key npr00ff here")))],
    ["after a line break that JSON writes as an escape", doc(paragraph(text("key\npr00ff")))],
    ["after a lone surrogate that JSON writes as an escape", doc(paragraph(text("key\udc00pr00ff")))],
    ["after a control character that JSON writes as an escape", doc(paragraph(text("key\u0001f00 a\\npr00ff")))],
    ["after a quote, in a link's target", doc(paragraph(text("see", { type: "link", attrs: { href: 'x"npr00ff' } })))],
    ["after a quote and a backslash JSON writes escaped, in a text", doc(paragraph(text('key"\\npr00ff \\"ff')))],
    ["in an image's source beside its formatting", doc(paragraph(image("npr00ff.png", [{ type: "bold" }])))],
    ["split over two text nodes", doc(paragraph(text("npr00"), text("ff", { type: "bold" })))],
    ["nowhere but in a heading's level", doc(heading(2, text("npr 00ff")))],
    [
      "in the second of two links' targets",
      doc(paragraph(text("one", { type: "link", attrs: { href: "https://a.example/" } }), text(" and "), text("two", { type: "link", attrs: { href: "npr00ff" } }))),
    ],
  ])("finds a nonce %s exactly where the document's JSON holds it", (_name, content) => {
    const docNode = makeEditor(content).state.doc;
    // Attribute names and values that are no strings (null, numbers) are JSON tokens too.
    for (const word of ["npr00ff", "npr00", "level", "paragraph", "2", "href", "null", "udc00pr00ff", "u0001f00", "bold", "link", "image", "text", "heading"]) {
      expect(inDocumentJson(docNode, word), word).toBe(JSON.stringify(docNode.toJSON()).includes(word));
    }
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

  // Each a block the marker document may take from the screened one, or must rebuild.
  const link = (href: string) => ({ type: "link", attrs: { href } });
  it.each<[string, JSONContent, string[]]>([
    ["values in blocks without released text, plain and formatted", doc(
      paragraph(text("Ann Smith lives in Paris.")),
      paragraph(text("Paris", bold), text(" and "), text("Ann Smith", link("https://a.example")), text(" met.")),
      heading(2, text("Notes on Paris")),
    ), ["Paris"]],
    ["a value whose first character is formatted apart from the rest", doc(
      paragraph(text("P", bold), text("aris and Ann Smith.")),
      paragraph(text("A", link("https://a.example")), text("nn Smith"), text("X"), text(" in Paris")),
      paragraph(text("Released words here.")),
    ), ["Released words"]],
    ["a one-character value beside another", doc(
      paragraph(text("X", link("https://x.example")), text("Paris and X.")),
      paragraph(text("Ann Smith went to Paris.")),
    ), ["went to"]],
    ["values in list items and a quote, released text among them", doc(
      bulletList([paragraph(text("Ann Smith in Paris"))], [paragraph(text("Paris again, kept"), text(" here", bold))]),
      { type: "blockquote", content: [paragraph(text("Ann Smith quoted")), paragraph(text("Paris quoted"))] },
    ), ["kept here", "Smith quoted"]],
  ])("%s: the marker document as rebuilt block by block", async (_name, content, released) => {
    const w = world(content);
    for (const value of released) notPrivate(w.editor, value);
    // What the detector is asked holds the marker document's Markdown before it is masked again.
    const plan = async () => {
      const asked: string[] = [];
      const detector = tableDetector({ "Ann Smith": "PERSON", Paris: "LOCATION", X: "PERSON" }, asked);
      const masker = privacyMasker({ vault: new PrivacyVault(), manualTerms: () => [], detector: () => detector, state: () => ({ kind: "ready", loadMs: 1 }) });
      const made = (await prepareRelease(w.editor.state.doc, masker, { commentId: "c1", random: () => new Uint8Array(16).fill(5) }))!;
      return { ...made, snapshot: null, asked };
    };
    releaseShortcuts.screenedBlocks = true;
    const shortcut = await plan();
    releaseShortcuts.screenedBlocks = false;
    const general = await plan();
    expect(shortcut).toEqual(general);
    expect(shortcut.fills.length).toBeGreaterThan(0);
    expect(shortcut.markers.doc).toContain("PII");
  });
});


describe("finding the markers of a nonce", () => {
  const nonce = `npr${"ab".repeat(16)}`;
  const m = (body: string) => `\ue000${nonce}:${body}\ue001`;
  // The pattern the markers are defined by, tried at every position.
  const byPattern = (text: string) =>
    [...text.matchAll(new RegExp(`\ue000${nonce}:([0-9]{1,6})\ue001`, "g"))].map((found) => ({ index: found.index, end: found.index + found[0].length, n: Number(found[1]) }));
  it.each<[string, string]>([
    ["none", "plain text"],
    ["one alone", m("1")],
    ["side by side and at both ends", `${m("1")}${m("22")} mid ${m("333")}`],
    ["six digits, and seven that are no marker", `${m("123456")} ${m("1234567")} ${m("7")}`],
    ["no digits, a letter, an end missing", `${m("")} ${m("1a")} \ue000${nonce}:5 ${m("8")}`],
    ["a start inside a broken marker", `\ue000${nonce}:4${m("9")}`],
    ["another nonce, a shorter one, a missing colon", `\ue000npr${"cd".repeat(16)}:1\ue001 \ue000${nonce.slice(0, -1)}:2\ue001 \ue000${nonce}3\ue001 ${m("3")}`],
  ])("%s: as the pattern finds them", (_name, text) => {
    expect(markersIn(text, nonce)).toEqual(byPattern(text));
  });
});
