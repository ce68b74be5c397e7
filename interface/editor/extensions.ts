import { type AnyExtension, Extension, getSchema } from "@tiptap/core";
import { Code } from "@tiptap/extension-code";
import { CodeBlock } from "@tiptap/extension-code-block";
import { Link } from "@tiptap/extension-link";
import { Strike } from "@tiptap/extension-strike";
import { Table, TableRow } from "@tiptap/extension-table";
import { Markdown } from "@tiptap/markdown";
import type { TokenizerExtension, marked } from "marked";
import type { Schema } from "@tiptap/pm/model";
import { Selection } from "@tiptap/pm/state";
import { StarterKit } from "@tiptap/starter-kit";
import { defaultAssetStore, type AssetResolver } from "./assets";
import { ChangeBlank, type BlankActivation } from "./changeBlank";
import { ImageNode } from "./imageNode";
import { InlineHtml } from "./inlineHtml";
import { MarkdownForms } from "./markdownForms";
import { MutationHold } from "./mutationHold";
import { onePassMarked } from "./onePassLexer";
import { slideExtensions, wordExtensions } from "./officeNodes";
import { MeasuredTableCell, MeasuredTableHeader } from "./tableCells";
import { PasteRules, type PastedImages } from "./pasteRules";
import { pagePrivacyState, type PrivacyStateCell } from "./privacyState";
import { NotPrivateMark, PrivateMark } from "./privacyMarks";
import { CommentMark, DeletionMark, InsertionMark } from "./reviewMarks";
import { TemplateDirective, TemplateSectionIdentity } from "./templateNodes";
import { TypedText } from "./typedText";
import { CaretInView } from "./caretInView";
import "./editor.css";

// Plugins that other parts of the editor contribute, by the place they take in
// the live list. Each slot stays empty until its owner fills it.
export type EditorSlot =
  | "codeBlock" // diagram node view and plugin, after the code block
  | "templateDirective" // directive paste rule
  | "blanks" // blank view and held-blanks plugins
  | "privacy" // privateTermSync … privateUnderlineLocks, after the private mark
  | "spellcheck"
  | "lineNumbers"
  | "template" // structure guard and question markers
  | "composerScope";

export interface EditorOptions {
  /** Pasted review marks survive only for comments of the open session. */
  isKnownComment?: (commentId: string) => boolean;
  /** Where pasted images are stored; without it they stay as pasted. */
  pastedImages?: PastedImages;
  slots?: Partial<Record<EditorSlot, AnyExtension[]>>;
}

/** What privacy mode hands the editor: its state and its highlighting extension. */
export interface PrivacySource {
  state?: PrivacyStateCell;
  highlight?: AnyExtension;
}

// The table's own Markdown start test splits the whole rest of the text at
// every block, which makes reading a long text quadratic, and its reader splits
// the block's every line at every block to look at the second; both need only
// the first two lines.
const tableTokenizer = Table.config.markdownTokenizer!;
type TableTokenize = (src: string, ...rest: unknown[]) => unknown;
const tableTokenize = tableTokenizer.tokenize as unknown as TableTokenize;

// Whether the text's second line, within its first block, is a table's separator row.
function separatorSecond(src: string, firstEnd: number): boolean {
  if (firstEnd < 0) return false;
  const secondEnd = src.indexOf("\n", firstEnd + 1);
  const separator = src.slice(firstEnd + 1, secondEnd < 0 ? src.length : secondEnd);
  return /^[ \t|:]*-[ \t|:-]*$/.test(separator) && separator.includes("|");
}

export function tableStartsAt(src: string): number {
  const firstEnd = src.indexOf("\n");
  if (!separatorSecond(src, firstEnd)) return -1;
  return src.slice(0, firstEnd).includes("|") ? 0 : -1;
}

/** The table extension's reader, which reads no table where the second line is no separator row. */
export function tableTokenizeAt(src: string, ...rest: unknown[]): unknown {
  return separatorSecond(src, src.indexOf("\n")) ? tableTokenize(src, ...rest) : undefined;
}

export const MarkdownTable = Table.extend({
  markdownTokenizer: { ...tableTokenizer, start: tableStartsAt, tokenize: tableTokenizeAt as unknown as typeof tableTokenizer.tokenize },
});
// The kit's cells, row and table, in its order.
const tableKit = () => [MeasuredTableCell, MeasuredTableHeader, TableRow, MarkdownTable];

function documentKit() {
  return StarterKit.configure({ underline: false, trailingNode: false, codeBlock: false, code: false, link: false });
}

// Markdown writes a fence inside a list item indented, and the framework reads
// only a fence at the start of its line: every code token is a code block here.
export const DocumentCodeBlock = CodeBlock.extend({
  parseMarkdown: (token, helpers) =>
    helpers.createNode("codeBlock", { language: token.lang || null }, token.text ? [helpers.createTextNode(token.text)] : []),
});

// Code text may be linked ("[`name`](url)"); it takes no other formatting.
export const DocumentCode = Code.extend({ excludes: "bold italic strike" });

// A link around an image ("[![badge](img)](url)") lies on the image as well as on text.
// A bare address (GFM's extended autolink) is remembered as one. An empty
// target (<a href="">, a link to the page itself) is a target too.
export const DocumentLink = Link.extend({
  parseHTML() {
    const [rule] = Link.config.parseHTML!.call(this as never) as unknown as { getAttrs: (dom: HTMLElement) => false | null }[];
    return [{ ...rule, tag: "a[href]", getAttrs: (dom: HTMLElement) => (dom.getAttribute("href") === "" ? null : rule!.getAttrs(dom)) }];
  },
  parseMarkdown: (token, helpers) => {
    const bare = typeof token.raw === "string" && token.raw !== "" && !/^[<[]/.test(token.raw);
    const mark = { type: "link", attrs: { href: token.href, title: token.title || null, ...(bare ? { bare: true } : {}) } };
    return helpers.parseInline(token.tokens ?? []).map((node) => ({ ...node, marks: [...(node.marks ?? []), mark] }));
  },
});

/** A Markdown parser of its own: tokenizers registered on a shared one would change how every other processor reads. */
export function ownMarkdownParser(tokenizers: TokenizerExtension[] = []): typeof marked {
  const instance = onePassMarked();
  if (tokenizers.length > 0) instance.use({ extensions: tokenizers });
  // The instance has every member the framework uses of the module's default one.
  return instance as unknown as typeof marked;
}

/** The plain list: parsing, serialising and exporting. No review or privacy marks. */
export const documentExtensions: AnyExtension[] = [
  documentKit(),
  DocumentCodeBlock,
  DocumentCode,
  DocumentLink,
  InlineHtml,
  MarkdownForms,
  Markdown,
  ...tableKit(),
  ImageNode,
  ...wordExtensions,
  ...slideExtensions,
  TemplateDirective.configure({ marks: "", parseHtml: false }),
];

let cachedDocumentSchema: Schema | undefined;

export function documentSchema(): Schema {
  return (cachedDocumentSchema ??= getSchema(documentExtensions));
}

// The menu uses the usual Mod-Shift-s for "Save a copy…".
const StrikeWithShortcut = Strike.extend({
  addKeyboardShortcuts() {
    return { "Mod-Shift-x": () => this.editor.commands.toggleStrike() };
  },
});

// Ctrl+End goes to the end of the document's last text, also when the last
// block is a table (the browser's own move lands in the table's first cell).
const DocumentEnd = Extension.create({
  name: "documentEnd",
  addKeyboardShortcuts() {
    return {
      "Mod-End": () => {
        const { state, view } = this.editor;
        view.dispatch(state.tr.setSelection(Selection.atEnd(state.doc)).scrollIntoView());
        return true;
      },
    };
  },
});

// Each block finds its own direction from its text, so a Hebrew or Arabic
// paragraph runs right to left with its full stop at its end.
const BY_ITS_TEXT = { HTMLAttributes: { dir: "auto" } };

const ReviewableCodeBlock = DocumentCodeBlock.extend({ marks: "comment insertion deletion private" });

// Review and privacy marks and a link may lie on inline code in the live editor.
const ReviewableCode = Code.extend({ excludes: "bold code italic strike" });

export function editorExtensions(
  resolver: AssetResolver = defaultAssetStore,
  privacy: PrivacySource | null = null,
  options: EditorOptions = {},
  onBlankActivate?: (activation: BlankActivation) => void,
): AnyExtension[] {
  const slot = (name: EditorSlot) => options.slots?.[name] ?? [];
  const list: AnyExtension[] = [
    StarterKit.configure({
      underline: false, codeBlock: false, code: false, strike: false, trailingNode: false, paragraph: BY_ITS_TEXT, heading: BY_ITS_TEXT,
    }),
    StrikeWithShortcut,
    DocumentEnd,
    ReviewableCodeBlock,
    ...slot("codeBlock"),
    ReviewableCode,
    InlineHtml,
    MarkdownForms,
    // A parser of its own, so the editor's tokenizers stay out of the file processors'.
    Markdown.configure({ marked: ownMarkdownParser() }),
    ...tableKit(),
    ImageNode.configure({ resolver, privacy: privacy?.state ?? pagePrivacyState, nodeView: true }),
    ...wordExtensions,
    ...slideExtensions,
    TemplateDirective.configure({ marks: "comment insertion deletion private notPrivate", parseHtml: true }),
    ...slot("templateDirective"),
    TemplateSectionIdentity,
    CommentMark,
    InsertionMark,
    DeletionMark,
    onBlankActivate ? ChangeBlank.configure({ onActivate: onBlankActivate }) : ChangeBlank,
    ...slot("blanks"),
    PrivateMark,
    NotPrivateMark,
    ...slot("privacy"),
    ...slot("spellcheck"),
    ...slot("lineNumbers"),
    ...slot("template"),
    ...slot("composerScope"),
    MutationHold,
    TypedText,
    CaretInView,
    PasteRules.configure({ isKnownComment: options.isKnownComment ?? null, pastedImages: options.pastedImages ?? null }),
  ];
  if (privacy?.highlight) list.push(privacy.highlight);
  return list;
}
