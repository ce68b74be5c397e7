import { Extension, type Editor } from "@tiptap/core";
import { closeHistory } from "@tiptap/pm/history";
import type { Mark, Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { DocAttrStep } from "@tiptap/pm/transform";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import nspell from "nspell";
import { invoke } from "../host/invoke";
import { NodeCache } from "../changes/nodeCaches";
import { settleTimer } from "../ui/settleTimer";

// Spelling of English (US) words on the device, with the en_US Hunspell files
// served among the page assets and the user's own words kept by the host.

export const MAX_SUGGESTIONS = 5;
export const CHECK_DELAY_MS = 300;
const MIN_WORD_LENGTH = 2;

export interface SpellChecker {
  correct(word: string): boolean;
  suggest(word: string): string[];
  add(word: string): void;
  /** Takes back a word `add` accepted; the dictionary's own words stay. */
  forget(word: string): void;
  ignore(word: string): void;
  /** Rises whenever the accepted words change, so cached answers can be dropped. */
  readonly generation: number;
}

const normalise = (word: string) => word.replace(/[\u2019\u02BC]/g, "'");
const hasUpperCase = (word: string) => word !== word.toLowerCase();

export function createSpellChecker(aff: string, dic: string): SpellChecker {
  const engine = nspell(aff, dic);
  const ignored = new Set<string>();
  // Only words the dictionary did not know are added, so taking one back never removes a dictionary word.
  const added = new Set<string>();
  const answers = new Map<string, boolean>();
  let generation = 0;
  const accepted = (word: string) => ignored.has(word) || ignored.has(word.toLowerCase()) || engine.correct(word);
  const changed = () => {
    generation++;
    answers.clear();
  };
  return {
    correct(word) {
      const known = answers.get(word);
      if (known !== undefined) return known;
      const n = normalise(word);
      const answer = accepted(n) || (hasUpperCase(n) && accepted(n.toLowerCase()));
      answers.set(word, answer);
      return answer;
    },
    suggest: (word) => engine.suggest(normalise(word)).slice(0, MAX_SUGGESTIONS),
    add(word) {
      const n = normalise(word);
      if (!added.has(n) && !engine.correct(n)) {
        engine.add(n);
        added.add(n);
      }
      changed();
    },
    forget(word) {
      const n = normalise(word);
      if (!added.delete(n)) return;
      engine.remove(n);
      changed();
    },
    ignore(word) {
      ignored.add(normalise(word).toLowerCase());
      changed();
    },
    get generation() {
      return generation;
    },
  };
}

// Loading, once per page.

/** Text of a page asset; XMLHttpRequest because the web view's fetch cannot read app: addresses. */
export function fetchAssetText(path: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("GET", path);
    request.onload = () => {
      // The embedded-asset scheme answers without a status on success.
      const ok = (request.status >= 200 && request.status < 300) || (request.status === 0 && request.responseText !== "");
      if (ok) resolve(request.responseText);
      else reject(new Error(`${path.split("/").pop()}: HTTP ${request.status}`));
    };
    request.onerror = () => reject(new Error(`${path.split("/").pop()}: HTTP ${request.status}`));
    request.send();
  });
}

export interface SpellCheckerSource {
  fetchText(path: string): Promise<string>;
  customWords(): Promise<unknown>;
}

const pageSource: SpellCheckerSource = {
  fetchText: fetchAssetText,
  customWords: () => invoke<unknown>("get_custom_words"),
};

export async function loadSpellChecker(source: SpellCheckerSource = pageSource): Promise<SpellChecker> {
  const [aff, dic] = await Promise.all([source.fetchText("/dictionaries/en_US.aff"), source.fetchText("/dictionaries/en_US.dic")]);
  const firstLine = dic.slice(0, dic.indexOf("\n") < 0 ? dic.length : dic.indexOf("\n"));
  if (!/^\d+\s*$/.test(firstLine)) throw new Error("en_US.dic is not a Hunspell dictionary");
  const checker = createSpellChecker(aff, dic);
  let words: unknown = [];
  try {
    words = await source.customWords();
  } catch {
    // Without the user's words the dictionary still works.
  }
  if (Array.isArray(words)) for (const word of words) if (typeof word === "string" && word !== "") checker.add(word);
  return checker;
}

let pageChecker: Promise<SpellChecker | null> | null = null;

/** The page's checker, loaded on first use; null for the life of the page when it could not be loaded. */
export function spellChecker(): Promise<SpellChecker | null> {
  return (pageChecker ??= loadSpellChecker().catch(() => null));
}

// The checkers editors have loaded (the page's one, or a test's) and which editor uses which.
const liveCheckers = new Set<SpellChecker>();
const editorCheckers = new WeakMap<Editor, SpellChecker>();
const editorRecords = new WeakMap<Editor, CheckRecord>();

// Finding words.

export interface Word {
  text: string;
  from: number;
  to: number;
}

const WORD = /\p{L}[\p{L}\p{M}]*(?:['\u2019\u02BC][\p{L}\p{M}]+)*/gu;
const LATIN_WORD = /^[\p{Script=Latin}\p{M}'\u2019\u02BC]+$/u;
const DIGIT = /\p{Nd}/u;
const ADDRESS_RUN = /\S+/g;

export function findWords(text: string, offset: number): Word[] {
  const addresses: [number, number][] = [];
  for (const run of text.matchAll(ADDRESS_RUN)) {
    const value = run[0];
    if (value.includes("@") || value.includes("://") || value.includes("www.")) addresses.push([run.index!, run.index! + value.length]);
  }
  const words: Word[] = [];
  for (const match of text.matchAll(WORD)) {
    const word = match[0];
    const from = match.index!;
    const to = from + word.length;
    if (word.length < MIN_WORD_LENGTH || !LATIN_WORD.test(word)) continue;
    if (DIGIT.test(text[from - 1] ?? "") || DIGIT.test(text[to] ?? "")) continue;
    if (addresses.some(([start, end]) => from < end && to > start)) continue;
    words.push({ text: word, from: from + offset, to: to + offset });
  }
  return words;
}

const UNCHECKED_MARKS = new Set(["code", "link", "insertion", "deletion"]);

/** The checkable words of a text block, with positions relative to its content's start. */
function blockWords(block: PmNode): Word[] {
  if (block.type.spec.code) return [];
  let text = "";
  const skipped: [number, number][] = [];
  block.forEach((child) => {
    const start = text.length;
    text += child.isText ? child.text! : " ".repeat(child.nodeSize);
    if (child.marks.some((mark: Mark) => UNCHECKED_MARKS.has(mark.type.name))) skipped.push([start, text.length]);
  });
  const words = findWords(text, 0);
  return skipped.length === 0 ? words : words.filter((word) => !skipped.some(([from, to]) => word.from < to && word.to > from));
}

// Misspelled words of each text block, cached per block node and checker state,
// so a check after an edit looks only at the blocks that changed.
const blockCache = new NodeCache<{ checker: SpellChecker; generation: number; ranges: number[] }>();

function misspelledInBlock(block: PmNode, checker: SpellChecker): number[] {
  const cached = blockCache.get(block);
  if (cached && cached.checker === checker && cached.generation === checker.generation) return cached.ranges;
  const ranges: number[] = [];
  for (const word of blockWords(block)) if (!checker.correct(word.text)) ranges.push(word.from, word.to);
  blockCache.set(block, { checker, generation: checker.generation, ranges });
  return ranges;
}

/** Every misspelled range of the document, as flat [from, to, from, to, …]. */
export function misspelledRanges(doc: PmNode, checker: SpellChecker): number[] {
  const ranges: number[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    const found = misspelledInBlock(node, checker);
    for (let i = 0; i < found.length; i += 2) ranges.push(pos + 1 + found[i]!, pos + 1 + found[i + 1]!);
    return false;
  });
  return ranges;
}

// The plugin.

/**
 * Where the document changed since the last check, in the current document's
 * positions, as flat [from, to, …]; or everywhere (a new document, the first check).
 */
type Dirty = { all: true } | { all: false; ranges: readonly number[] };

// A fresh object each time: a check tells what it accounted for by the object's identity.
const everywhere = (): Dirty => ({ all: true });
const NOWHERE: Dirty = { all: false, ranges: [] };

interface SpellState {
  decorations: DecorationSet;
  typing: { from: number; to: number } | null;
  revision: number;
  dirty: Dirty;
}

export const spellcheckKey = new PluginKey<SpellState>("spellcheck");

/** `dirty` brought through the transaction, with the ranges its steps touched added. */
function touched(dirty: Dirty, tr: Transaction): Dirty {
  if (dirty.all) return dirty;
  const { maps } = tr.mapping;
  const ranges: number[] = [];
  const add = (from: number, to: number, after: number) => {
    const rest = tr.mapping.slice(after);
    ranges.push(rest.map(from, -1), Math.max(rest.map(from, -1), rest.map(to, 1)));
  };
  for (let i = 0; i < dirty.ranges.length; i += 2) add(dirty.ranges[i]!, dirty.ranges[i + 1]!, 0);
  for (let i = 0; i < tr.steps.length; i++) {
    const step = tr.steps[i]! as unknown as { from?: unknown; to?: unknown; pos?: unknown };
    let changed = false;
    maps[i]!.forEach((_oldStart, _oldEnd, from, to) => {
      changed = true;
      add(from, to, i + 1);
    });
    if (changed) continue;
    // Steps that move nothing: marks added or removed over a range, a node's attributes or marks.
    if (typeof step.from === "number" && typeof step.to === "number") add(step.from, step.to, i + 1);
    else if (typeof step.pos === "number") add(step.pos, step.pos + 1, i + 1);
    else if (!(step instanceof DocAttrStep)) return everywhere();
  }
  return { all: false, ranges: mergedRanges(ranges) };
}

/**
 * Flat [from, to, …] ranges in order, those that overlap or touch made one:
 * typing without a pause adds a range beside the last at each keystroke, and
 * each keystroke maps every range held, so unmerged the work grew with the
 * length of the burst. The check widens each range by one position on both
 * sides, so the blocks it finds are the same.
 */
export function mergedRanges(ranges: readonly number[]): number[] {
  if (ranges.length <= 2) return ranges as number[];
  const pairs: [number, number][] = [];
  for (let i = 0; i < ranges.length; i += 2) pairs.push([ranges[i]!, ranges[i + 1]!]);
  pairs.sort((a, b) => a[0] - b[0]);
  const merged: number[] = [];
  for (const [from, to] of pairs) {
    const last = merged.length - 1;
    if (last > 0 && from <= merged[last]!) merged[last] = Math.max(merged[last]!, to);
    else merged.push(from, to);
  }
  return merged;
}

function wordAround(state: EditorState): { from: number; to: number } | null {
  const { $head, empty } = state.selection;
  if (!empty || !$head.parent.isTextblock) return null;
  const start = $head.start();
  const offset = $head.pos - start;
  const text = state.doc.textBetween(start, $head.end(), "\uFFFC", "\uFFFC");
  for (const word of findWords(text, 0)) if (word.from <= offset && offset <= word.to) return { from: start + word.from, to: start + word.to };
  return null;
}

const rangeKey = (from: number, to: number) => `${from}:${to}`;

/** The current decorations with `stale` removed and the wanted ranges (keys "from:to") added; null when nothing differs. */
function replaced(doc: PmNode, decorations: DecorationSet, stale: Decoration[], wanted: Set<string>): DecorationSet | null {
  if (stale.length === 0 && wanted.size === 0) return null;
  const added = [...wanted].map((key) => {
    const [from, to] = key.split(":").map(Number) as [number, number];
    return Decoration.inline(from, to, { class: "spell-error" });
  });
  return decorations.remove(stale).add(doc, added);
}

/**
 * The current decorations brought to the new ranges, or null when they already
 * match. Unchanged decorations are kept, so the view redraws only what changed.
 */
function updatedDecorations(doc: PmNode, decorations: DecorationSet, ranges: number[]): DecorationSet | null {
  const wanted = new Set<string>();
  for (let i = 0; i < ranges.length; i += 2) wanted.add(rangeKey(ranges[i]!, ranges[i + 1]!));
  const stale = decorations.find().filter((decoration) => !wanted.delete(rangeKey(decoration.from, decoration.to)));
  return replaced(doc, decorations, stale, wanted);
}

/**
 * The decorations after checking again only the text blocks that touch a dirty
 * range; the others kept their words, and their decorations were mapped along.
 */
function updatedAround(doc: PmNode, decorations: DecorationSet, ranges: readonly number[], checker: SpellChecker): DecorationSet | null {
  const seen = new Set<number>();
  const stale = new Set<Decoration>();
  const wanted = new Set<string>();
  const size = doc.content.size;
  for (let i = 0; i < ranges.length; i += 2) {
    doc.nodesBetween(Math.max(0, ranges[i]! - 1), Math.min(size, ranges[i + 1]! + 1), (node, pos) => {
      if (!node.isTextblock) return true;
      if (seen.has(pos)) return false;
      seen.add(pos);
      const start = pos + 1;
      const here = new Set<string>();
      const found = misspelledInBlock(node, checker);
      for (let j = 0; j < found.length; j += 2) here.add(rangeKey(start + found[j]!, start + found[j + 1]!));
      for (const decoration of decorations.find(start, start + node.content.size)) {
        if (!here.delete(rangeKey(decoration.from, decoration.to))) stale.add(decoration);
      }
      for (const key of here) wanted.add(key);
      return false;
    });
  }
  // A decoration found from two blocks spans both, so neither wants it: the set only drops doubles.
  return replaced(doc, decorations, [...stale], wanted);
}

/** What a check of an editor last saw: its checker's state, and the dirty ranges it accounted for. */
interface CheckRecord {
  checker: SpellChecker | null;
  generation: number;
  accounted: Dirty | null;
}

/** Computes the decorations now and dispatches them when they differ. */
function checkView(view: EditorView, checker: SpellChecker, record: CheckRecord): void {
  const state = spellcheckKey.getState(view.state);
  if (!state) return;
  const { doc } = view.state;
  const { dirty } = state;
  const next = dirty.all || record.checker !== checker || record.generation !== checker.generation
    ? updatedDecorations(doc, state.decorations, misspelledRanges(doc, checker))
    : updatedAround(doc, state.decorations, dirty.ranges, checker);
  record.checker = checker;
  record.generation = checker.generation;
  record.accounted = state.dirty;
  if (next) view.dispatch(view.state.tr.setMeta(spellcheckKey, next).setMeta("addToHistory", false));
}

/** Suggestions for a word from the checker the editor uses; none before it has loaded. */
export function suggestionsFor(editor: Editor, word: string): string[] {
  return editorCheckers.get(editor)?.suggest(word) ?? [];
}

export function recheck(editor: Editor): void {
  const checker = editorCheckers.get(editor);
  const record = editorRecords.get(editor);
  if (!editor.isDestroyed && checker && record) checkView(editor.view, checker, record);
}

export interface SpellMenuRequest {
  editor: Editor;
  from: number;
  to: number;
  word: string;
  x: number;
  y: number;
}

export interface SpellcheckOptions {
  /** The checker; the page's own unless a test gives another. */
  checker: () => Promise<SpellChecker | null>;
  /** Called on a right-click on an underlined word. */
  openMenu: ((request: SpellMenuRequest) => void) | null;
}

function decorationAt(state: EditorState, pos: number): Decoration | null {
  const found = spellcheckKey.getState(state)?.decorations.find(pos - 1, pos + 1) ?? [];
  return found.find((decoration) => decoration.from < pos && pos < decoration.to) ?? found.find((decoration) => decoration.from <= pos && pos <= decoration.to) ?? null;
}

export function misspelledWordAt(editor: Editor, x: number, y: number): { from: number; to: number; word: string } | null {
  if (editor.isDestroyed) return null;
  const hit = editor.view.posAtCoords({ left: x, top: y });
  if (!hit) return null;
  const decoration = decorationAt(editor.state, hit.pos);
  return decoration ? { from: decoration.from, to: decoration.to, word: editor.state.doc.textBetween(decoration.from, decoration.to) } : null;
}

function holdsText(doc: PmNode): boolean {
  let found = false;
  doc.descendants((node) => {
    if (node.isText) found = true;
    return !found;
  });
  return found;
}

export const Spellcheck = Extension.create<SpellcheckOptions>({
  name: "spellcheck",
  addOptions() {
    return { checker: spellChecker, openMenu: null };
  },
  addProseMirrorPlugins() {
    const editor = this.editor;
    const options = this.options;
    let checker: SpellChecker | null | undefined;
    const record: CheckRecord = { checker: null, generation: -1, accounted: null };
    editorRecords.set(editor, record);
    return [
      new Plugin<SpellState>({
        key: spellcheckKey,
        state: {
          init: (_config, state) => ({ decorations: DecorationSet.create(state.doc, []), typing: null, revision: 0, dirty: everywhere() }),
          apply(tr, previous, _old, state) {
            const checked = tr.getMeta(spellcheckKey) as DecorationSet | undefined;
            const dirty = checked || previous.dirty === record.accounted ? NOWHERE : previous.dirty;
            if (!tr.docChanged) {
              const typing = tr.selectionSet ? null : previous.typing;
              if (!checked && typing === previous.typing && dirty === previous.dirty) return previous;
              return { ...previous, decorations: checked ?? previous.decorations, typing, dirty };
            }
            let typing: SpellState["typing"];
            if (tr.getMeta("privateTermsRelease") || tr.getMeta("preventUpdate")) typing = null;
            else if (tr.getMeta("appendedTransaction")) {
              typing = previous.typing && { from: tr.mapping.map(previous.typing.from, -1), to: tr.mapping.map(previous.typing.to, 1) };
            } else typing = wordAround(state);
            return {
              decorations: checked ?? previous.decorations.map(tr.mapping, tr.doc), typing, revision: previous.revision + 1, dirty: touched(dirty, tr),
            };
          },
        },
        props: {
          attributes: { spellcheck: "false" },
          decorations(state) {
            const spell = spellcheckKey.getState(state);
            if (!spell) return null;
            const { typing } = spell;
            if (!typing || !state.selection.empty) return spell.decorations;
            const head = state.selection.head;
            if (head < typing.from || head > typing.to) return spell.decorations;
            return spell.decorations.remove(spell.decorations.find(typing.from, typing.to));
          },
          handleDOMEvents: {
            contextmenu(view, event) {
              if (!view.editable || !options.openMenu || editor.isDestroyed) return false;
              const hit = view.posAtCoords({ left: event.clientX, top: event.clientY });
              const decoration = hit && decorationAt(view.state, hit.pos);
              if (!decoration) return false;
              event.preventDefault();
              options.openMenu({
                editor, from: decoration.from, to: decoration.to, word: view.state.doc.textBetween(decoration.from, decoration.to),
                x: event.clientX, y: event.clientY,
              });
              return true;
            },
          },
        },
        view(view) {
          let destroyed = false;
          const fire = async () => {
            if (checker === undefined) {
              // The dictionary takes megabytes: an editor without a word (the one behind the
              // welcome screen) reads it only once text arrives.
              if (!holdsText(view.state.doc)) return;
              checker = await options.checker();
              if (checker) {
                liveCheckers.add(checker);
                editorCheckers.set(editor, checker);
              }
            }
            if (destroyed || !checker) return;
            if (view.composing) return schedule();
            checkView(view, checker, record);
          };
          const timer = settleTimer(() => void fire());
          const schedule = () => {
            if (checker === null) return;
            timer.start(CHECK_DELAY_MS);
          };
          schedule();
          return {
            update(_view, previous) {
              // By identity: an edit that leaves equal text still moved the underlines it touched.
              if (previous.doc !== view.state.doc) schedule();
            },
            destroy() {
              destroyed = true;
              timer.cancel();
            },
          };
        },
      }),
    ];
  },
});

// Acting on a word.

export function learnWord(word: string): void {
  for (const checker of liveCheckers) checker.add(word);
  try {
    invoke("add_custom_word", { word }).catch(() => {});
  } catch {
    // Not stored: the word stays accepted until the program restarts.
  }
}

/** The user took a word out of their dictionary (the host has already removed it). */
export function forgetWord(word: string): void {
  for (const checker of liveCheckers) checker.forget(word);
}

export function ignoreWord(word: string): void {
  for (const checker of liveCheckers) checker.ignore(word);
}

function newMarks(old: readonly (readonly Mark[])[], oldText: string, newText: string): (readonly Mark[])[] {
  const max = Math.min(oldText.length, newText.length);
  let c = 0;
  while (c < max && oldText[c] === newText[c]) c++;
  let d = 0;
  while (d < max - c && oldText[oldText.length - 1 - d] === newText[newText.length - 1 - d]) d++;
  const f = oldText.length - c - d;
  const p = newText.length - c - d;
  const lastOld = oldText.length - 1;
  const lastNew = newText.length - 1;
  const marks: (readonly Mark[])[] = [];
  for (let i = 0; i < newText.length; i++) {
    if (i < c) marks.push(old[i]!);
    else if (i >= c + p) marks.push(old[oldText.length - (newText.length - i)]!);
    else marks.push(old[Math.min(c + Math.floor(((i - c) * f) / p), lastOld)]!);
  }
  for (let w = c; w < c + f; w++) {
    const target = Math.min(c + (p === 0 ? 0 : Math.floor(((w - c) * p) / f)), lastNew);
    if (target < 0) continue;
    let set = marks[target]!;
    for (const mark of old[w]!) set = mark.addToSet(set);
    marks[target] = set;
  }
  return marks;
}

/** Replaces a misspelled word by a suggestion, its marks following the letters, as one undo step. */
export function replaceMisspelling(editor: Editor, target: { from: number; to: number }, replacement: string): boolean {
  if (editor.isDestroyed || !editor.isEditable || replacement === "" || /[\r\n]/.test(replacement)) return false;
  const { doc, schema } = editor.state;
  const { from, to } = target;
  if (!(from < to) || from < 0 || to > doc.content.size) return false;
  const $from = doc.resolve(from);
  if (!$from.parent.isTextblock || to > $from.end()) return false;
  const start = $from.start();
  if (!blockWords($from.parent).some((word) => word.from + start === from && word.to + start === to)) return false;
  const oldText = doc.textBetween(from, to);
  if (oldText === replacement) return false;
  const oldMarks: (readonly Mark[])[] = [];
  for (let pos = from; pos < to; pos++) oldMarks.push(doc.nodeAt(pos)?.marks ?? []);
  const marks = newMarks(oldMarks, oldText, replacement);
  const nodes: PmNode[] = [];
  let runStart = 0;
  for (let i = 1; i <= replacement.length; i++) {
    if (i === replacement.length || !sameMarks(marks[i]!, marks[runStart]!)) {
      nodes.push(schema.text(replacement.slice(runStart, i), marks[runStart]));
      runStart = i;
    }
  }
  editor.view.dispatch(closeHistory(editor.state.tr.replaceWith(from, to, nodes)));
  editor.view.dispatch(closeHistory(editor.state.tr));
  return true;
}

function sameMarks(a: readonly Mark[], b: readonly Mark[]): boolean {
  return a.length === b.length && a.every((mark, i) => mark.eq(b[i]!));
}
