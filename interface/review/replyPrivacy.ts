import type { Editor, JSONContent } from "@tiptap/core";
import { RawHtmlRefusal, unwrapFence, type ReplySpanPrivacy } from "../agent/replyProtocol";
import { targetsProse, type ProposalGrammar } from "../changes/applyProposal";
import { proposalContent } from "../editor/changeMarkdown";
import { findPlaceholders } from "../privacy/masking";
import { PrivacyLeakError } from "../privacy/masking";
import type { PrivacyMasker } from "../privacy/masking";

// What a reply may bring into the document while privacy mode is on. Text is
// shown on the device only, but an address, an image source or a diagram is
// fetched or rendered, so a private value inside one would leave the device.

const MARKER = "KORVELPRIVATE";
const PLAIN_EMAIL = /^[^\s@<>()[\]]+@[^\s@<>()[\]]+\.[^\s@<>()[\]]+$/;
const RAW_HTML = /<[A-Za-z!/]/;

const textOf = (node: JSONContent): string => (node.text ?? "") + (node.content ?? []).map(textOf).join("");

/** Every attribute text of the content's nodes and marks, and every diagram's source. */
export function exposedTexts(content: JSONContent, address: RegExp = PLAIN_EMAIL): string[] {
  const out: string[] = [];
  const addAttrs = (attrs: Record<string, unknown> | undefined, skip?: string) => {
    for (const [key, value] of Object.entries(attrs ?? {})) {
      if (key === skip) continue;
      if (typeof value === "string" && value !== "") out.push(value);
    }
  };
  const visit = (node: JSONContent): void => {
    addAttrs(node.attrs);
    if (node.type === "codeBlock" && node.attrs?.language === "mermaid") out.push(textOf(node));
    for (const mark of node.marks ?? []) {
      // A plain address linked to itself shows nothing its text does not.
      const selfMail = mark.type === "link" && node.text !== undefined && address.test(node.text) && mark.attrs?.href === `mailto:${node.text}`;
      addAttrs(mark.attrs, selfMail ? "href" : undefined);
    }
    for (const child of node.content ?? []) visit(child);
  };
  visit(content);
  return out;
}

// A link's text that is one marker alone stands for an address linked to itself.
const ONE_MARKER = new RegExp(`^${MARKER}[0-9a-f]{32}$`);

/** The reply's placeholders each replaced by a marker, one per placeholder text, so one found in an attribute shows. */
function markPlaceholders(text: string): string {
  const markers = new Map<string, string>();
  let out = "";
  let at = 0;
  for (const found of findPlaceholders(text)) {
    const written = text.slice(found.start, found.end);
    let marker = markers.get(written);
    if (marker === undefined) markers.set(written, (marker = MARKER + crypto.randomUUID().replace(/-/g, "")));
    out += text.slice(at, found.start) + marker;
    at = found.end;
  }
  return out + text.slice(at);
}

export interface ReplyPrivacyChecks extends ReplySpanPrivacy {
  /** The apply's check of what it inserts. */
  validate(content: JSONContent): void;
}

export function replySpanPrivacy(masker: PrivacyMasker, editor: Editor, commentId: string, grammar: ProposalGrammar): ReplyPrivacyChecks {
  const guardAttributes = (content: JSONContent) => {
    const texts = exposedTexts(content);
    if (texts.length > 0) masker.guard([{ role: "user", content: texts.join("\n") }], { knownValueSubstrings: true });
  };
  return {
    checkReply(reply, masked) {
      if (targetsProse(editor, commentId, grammar)) {
        const shown = grammar === "template" ? reply.replace(/<!--[\s\S]*?-->/g, "") : reply;
        if (RAW_HTML.test(shown)) throw new RawHtmlRefusal();
      }
      if (masked !== undefined && masker.hasPlaceholder(masked)) {
        const marked = markPlaceholders(unwrapFence(masked));
        if (exposedTexts(proposalContent(editor, commentId, marked, grammar), ONE_MARKER).some((text) => text.includes(MARKER))) throw new PrivacyLeakError();
      }
      guardAttributes(proposalContent(editor, commentId, reply, grammar));
    },
    validate: guardAttributes,
  };
}
