import { Extension, type Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";

// What a new comment could cover (the selection, its sentences, its paragraphs),
// in words a person would use, and the highlight of the chosen and hovered range.

export interface Range {
  from: number;
  to: number;
}

export type ScopeKind = "selection" | "sentence" | "paragraph";

export interface ScopeChoice {
  kind: ScopeKind;
  range: Range;
  label: string;
}

const OBJECT = "\uFFFC";

// Sentences

const FALLBACK_SENTENCE = /[^.!?]+(?:[.!?]+["'\u2018\u2019\u201C\u201D)]*|$)\s*/g;

interface Segment {
  start: number;
  end: number;
}

function trimmedSegment(text: string, start: number, end: number): Segment | null {
  while (start < end && /\s/.test(text[start]!)) start++;
  while (end > start && /\s/.test(text[end - 1]!)) end--;
  return start < end ? { start, end } : null;
}

type SentenceSegmenter = { segment(text: string): Iterable<{ index: number; segment: string }> };

function platformSegmenter(): SentenceSegmenter | null {
  const Segmenter = (Intl as unknown as { Segmenter?: new (locale: string, options: object) => SentenceSegmenter }).Segmenter;
  return Segmenter ? new Segmenter("en", { granularity: "sentence" }) : null;
}

let segmenter: SentenceSegmenter | null | undefined;

export function sentencesOf(text: string, useFallback = false): Segment[] {
  const found: Segment[] = [];
  const platform = useFallback ? null : (segmenter ??= platformSegmenter());
  if (platform) {
    for (const { index, segment } of platform.segment(text)) {
      const trimmed = trimmedSegment(text, index, index + segment.length);
      if (trimmed) found.push(trimmed);
    }
    return found;
  }
  for (const match of text.matchAll(FALLBACK_SENTENCE)) {
    const trimmed = trimmedSegment(text, match.index!, match.index! + match[0].length);
    if (trimmed) found.push(trimmed);
  }
  return found;
}

// Analysis of a range

interface TouchedBlock {
  start: number;
  text: string;
}

interface Analysis {
  blocks: TouchedBlock[];
  paragraph: Range;
  sentence: Range;
  sentenceCount: number;
}

function blockText(node: PmNode): string {
  let text = "";
  node.forEach((child) => {
    text += child.isText ? child.text! : OBJECT.repeat(child.nodeSize);
  });
  return text;
}

function touchedBlocks(doc: PmNode, range: Range): TouchedBlock[] {
  const blocks: TouchedBlock[] = [];
  doc.nodesBetween(range.from, range.to, (node, pos) => {
    if (!node.isTextblock) return true;
    const start = pos + 1;
    const end = start + node.content.size;
    if ((start < range.to && end > range.from) || (start >= range.from && end <= range.to)) blocks.push({ start, text: blockText(node) });
    return false;
  });
  return blocks;
}

function analyse(doc: PmNode, range: Range): Analysis | null {
  const blocks = touchedBlocks(doc, range);
  if (blocks.length === 0) return null;
  const first = blocks[0]!;
  const last = blocks[blocks.length - 1]!;
  const paragraph = { from: first.start, to: last.start + last.text.length };
  const firstSentences = sentencesOf(first.text);
  const lastSentences = sentencesOf(last.text);
  if (firstSentences.length === 0 || lastSentences.length === 0) return { blocks, paragraph, sentence: paragraph, sentenceCount: 1 };
  const startIn = range.from - first.start;
  const endIn = range.to - last.start;
  const opening = firstSentences.find((s) => s.end > startIn) ?? firstSentences[0]!;
  const closing = [...lastSentences].reverse().find((s) => s.start < endIn) ?? lastSentences[lastSentences.length - 1]!;
  const sentence = { from: first.start + opening.start, to: last.start + closing.end };
  let count = 0;
  for (const block of blocks) {
    for (const s of sentencesOf(block.text)) if (block.start + s.start < sentence.to && block.start + s.end > sentence.from) count++;
  }
  return { blocks, paragraph, sentence, sentenceCount: Math.max(1, count) };
}

function isWhite(char: string): boolean {
  return /\s/.test(char);
}

/** The range without the white space at its ends; block boundaries count as line breaks. */
export function trimRange(doc: PmNode, range: Range): Range {
  const charAt = (pos: number): string => {
    const $pos = doc.resolve(pos);
    if (!$pos.parent.isTextblock || $pos.parentOffset >= $pos.parent.content.size) return "\n";
    const child = $pos.parent.childAfter($pos.parentOffset);
    if (!child.node) return "\n";
    return child.node.isText ? child.node.text![$pos.parentOffset - child.offset]! : OBJECT;
  };
  let from = Math.max(0, range.from);
  let to = Math.min(doc.content.size, range.to);
  while (from < to && isWhite(charAt(from))) from++;
  while (to > from && isWhite(charAt(to - 1))) to--;
  return { from, to };
}

const sameRange = (a: Range, b: Range) => a.from === b.from && a.to === b.to;

const NUMBER_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"];
const numberWord = (n: number) => NUMBER_WORDS[n] ?? String(n);

function labelWith(doc: PmNode, range: Range, analysis: Analysis | null): string {
  if (!analysis) return "the selected text";
  const r = trimRange(doc, range);
  const blockCount = analysis.blocks.length;
  if (sameRange(r, trimRange(doc, analysis.paragraph))) return blockCount === 1 ? "this paragraph" : `these ${numberWord(blockCount)} paragraphs`;
  if (sameRange(r, analysis.sentence)) {
    return analysis.sentenceCount === 1 ? "this sentence" : `these ${numberWord(analysis.sentenceCount)} sentences`;
  }
  if (blockCount === 1 && analysis.sentenceCount === 1) return "part of a sentence";
  return "the selected text";
}

export function scopeLabel(doc: PmNode, range: Range): string {
  return labelWith(doc, range, analyse(doc, range));
}

export function selectionScopes(doc: PmNode, range: Range): ScopeChoice[] {
  const analysis = analyse(doc, range);
  const choices: ScopeChoice[] = [{ kind: "selection", range, label: labelWith(doc, range, analysis) }];
  if (!analysis) return choices;
  const blockCount = analysis.blocks.length;
  const candidates: ScopeChoice[] = [
    { kind: "sentence", range: analysis.sentence, label: scopeLabel(doc, analysis.sentence) },
    {
      kind: "paragraph",
      range: analysis.paragraph,
      label: blockCount === 1 ? "the whole paragraph" : `these ${numberWord(blockCount)} paragraphs`,
    },
  ];
  for (const candidate of candidates) {
    if (candidate.range.from >= candidate.range.to) continue;
    const trimmed = trimRange(doc, candidate.range);
    if (choices.some((choice) => sameRange(trimRange(doc, choice.range), trimmed))) continue;
    choices.push(candidate);
  }
  return choices;
}

// Highlight while the composer is open

export interface ComposerScopeState {
  range: Range | null;
  preview: Range | null;
}

export const composerScopeKey = new PluginKey<ComposerScopeState>("composerScope");
const SCOPE_META = "composerScope";

export function setComposerScope(tr: Transaction, fields: Partial<ComposerScopeState>): Transaction {
  return tr.setMeta(SCOPE_META, fields).setMeta("addToHistory", false);
}

function mapRange(range: Range | null, tr: Transaction): Range | null {
  if (!range) return null;
  const from = tr.mapping.map(range.from, 1);
  const to = tr.mapping.map(range.to, -1);
  return from < to ? { from, to } : null;
}

function inlineDecoration(doc: PmNode, range: Range | null, className: string): Decoration[] {
  if (!range || range.from >= range.to || range.from < 0 || range.to > doc.content.size) return [];
  return [Decoration.inline(range.from, range.to, { class: className })];
}

export const ComposerScope = Extension.create({
  name: "composerScope",
  addProseMirrorPlugins() {
    return [
      new Plugin<ComposerScopeState>({
        key: composerScopeKey,
        state: {
          init: () => ({ range: null, preview: null }),
          apply(tr, value) {
            let next = value;
            if (tr.docChanged) next = { range: mapRange(value.range, tr), preview: mapRange(value.preview, tr) };
            const meta = tr.getMeta(SCOPE_META) as Partial<ComposerScopeState> | undefined;
            if (meta) next = { ...next, ...meta };
            return next;
          },
        },
        props: {
          decorations(state) {
            const scope = composerScopeKey.getState(state);
            if (!scope || (!scope.range && !scope.preview)) return null;
            return DecorationSet.create(state.doc, [
              ...inlineDecoration(state.doc, scope.range, "composer-scope"),
              ...inlineDecoration(state.doc, scope.preview, "composer-scope-preview"),
            ]);
          },
        },
      }),
    ];
  },
});

export function showComposerScope(editor: Editor, fields: Partial<ComposerScopeState>): void {
  if (editor.isDestroyed) return;
  const current = composerScopeKey.getState(editor.state);
  if (!current) return;
  const unchanged = Object.entries(fields).every(([key, value]) => {
    const held = current[key as keyof ComposerScopeState];
    return held === value || (held && value && sameRange(held, value as Range));
  });
  if (unchanged) return;
  editor.view.dispatch(setComposerScope(editor.state.tr, fields));
}
