// Runs inside headless Chromium (see same_masking.mjs): masks each document,
// masks it again with the same vault, and dumps the Markdown, the vault, the
// blocks' spans and the release plan, so two trees' outputs can be compared.
import { Editor } from "@tiptap/core";
import type { JSONContent } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import { importMarkdown } from "../../interface/formats/markdownImport";
import type { DetectedSpan, PrivacyDetector } from "../../interface/privacy/masking/maskText";
import { maskDocumentBlocks, maskDocumentMarkdown } from "../../interface/privacy/masking/maskDocument";
import { privacyMasker } from "../../interface/privacy/masking/privacyMasker";
import { PrivacyVault } from "../../interface/privacy/masking/privacyVault";
import { planNotPrivate } from "../../interface/privacy/release/privacyEditing";
import { privacyEditorPlugins } from "../../interface/privacy/privacyPlugins";
import { prepareRelease } from "../../interface/privacy/release/privacyRelease";
import { findTextOccurrences } from "../../interface/privacy/release/privateMarks";

// A detector answering from a pattern: names, addresses, links, numbers, capitals, and two texts folding would change.
const PATTERN = /[A-Z][a-z]+ [A-Z][a-z]+|[\w.+-]+@[\w-]+\.[\w.]+|https?:\/\/[^\s)>\]]+|\b\d{3,}\b|\b[A-Z]{2,}\b|Caf\u00e9|\uff21\uff22\uff23/g;
const kindOf = (t: string) => (t.includes("@") ? "EMAIL" : t.startsWith("http") ? "URL" : /^\d/.test(t) ? "ACCOUNT_NUMBER" : /^[A-Z]{2,}$/.test(t) ? "ORG" : "PERSON");
const detector: PrivacyDetector = {
  detect: async (text) => {
    const out: DetectedSpan[] = [];
    for (const m of text.matchAll(PATTERN)) out.push({ start: m.index!, end: m.index! + m[0].length, kind: kindOf(m[0]), text: m[0], confidence: 0.9 });
    return out;
  },
};
// Manual terms, some inside words, one with markup, one with two spaces.
const manual = [{ value: "install" }, { value: "the" }, { value: "npm" }, { value: "caf\u00e9" }, { value: "<b>" }, { value: "a  b" }];

const maskerOf = (vault: PrivacyVault, terms: readonly { value: string }[]) =>
  privacyMasker({ vault, manualTerms: () => terms, detector: () => detector, state: () => ({ kind: "ready", loadMs: 1 }) });
const entries = (vault: PrivacyVault) => vault.values().map((value) => [value, vault.kindOf(value)]);

async function dumpOne(source: string, k: number) {
  const out: Record<string, unknown> = {};
  try {
    const json = importMarkdown(source).doc as JSONContent;
    const terms = manual.slice(0, 1 + (k % manual.length));
    const vault = new PrivacyVault();
    const masker = maskerOf(vault, terms);
    const editor = new Editor({ extensions: editorExtensions(undefined, null, { slots: { privacy: privacyEditorPlugins() } }), content: json });
    try {
      out.masked = await maskDocumentMarkdown(editor, masker);
      out.again = await maskDocumentMarkdown(editor, masker);
      out.vault = entries(vault);
      out.blocks = await maskDocumentBlocks(editor.state.doc, maskerOf(new PrivacyVault(), terms));
      // A few Not private spans: some over detected values, some over plain words.
      const words = editor.state.doc.textContent.match(/[A-Z][a-z]+ [A-Z][a-z]+|\b[a-z]{5,}\b/g) ?? [];
      const ranges: { from: number; to: number }[] = [];
      for (let i = 0; i < words.length && ranges.length < 6; i += 7) {
        const at = findTextOccurrences(editor.state.doc, words[i]!)[0];
        if (at && !ranges.some((r) => r.from < at.to && at.from < r.to)) ranges.push(at);
      }
      const plan = planNotPrivate(editor.state, ranges, { scan: null, randomId: (() => { let n = 0; return () => `id${n++}`; })() });
      if (!("reason" in plan)) editor.view.dispatch(plan.tr);
      out.planReason = "reason" in plan ? plan.reason : null;
      // The nonce drawn from a fixed sequence, so both trees draw the same.
      let n = 1;
      const releaseMasker = maskerOf(new PrivacyVault(), terms);
      const release = await prepareRelease(editor.state.doc, releaseMasker, { random: () => Uint8Array.from({ length: 16 }, () => (n = (n * 73 + 11) % 256)) });
      out.release = release ? { ...release, snapshot: null } : null;
      out.releaseVault = entries(releaseMasker.vault);
    } finally {
      editor.destroy();
    }
  } catch (error) {
    out.error = String((error as Error).message ?? error);
  }
  return JSON.stringify(out);
}
(window as unknown as { dumpMasking: unknown }).dumpMasking = async (sources: string[]) => {
  const outs: string[] = [];
  for (let k = 0; k < sources.length; k++) outs.push(await dumpOne(sources[k]!, k));
  return outs;
};
