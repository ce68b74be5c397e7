import { Extension, type Editor } from "@tiptap/core";
import { isHistoryTransaction } from "@tiptap/pm/history";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { templateSection } from "./directives";

// Questions the drafting agent asked about places in a drafted document. Each
// location stays attached to its place through edits, and comes back on undo.

const BEFORE_LENGTH = 32;
const OBJECT_CHAR = "\uFFFC";

export type QuestionAnchor =
  | { kind: "point"; pos: number; before: string }
  | { kind: "range"; from: number; to: number; text: string }
  | { kind: "section" };

export interface QuestionLocation {
  questionId: string;
  locationId: string;
  sectionId: string;
  label: string;
  anchor: QuestionAnchor;
  lost: string | null;
}

export type SavedQuestionLocation = Pick<QuestionLocation, "questionId" | "locationId" | "sectionId" | "anchor">;

interface MarkerState {
  locations: readonly QuestionLocation[];
  decorations: DecorationSet;
}

export const questionMarkersKey = new PluginKey<MarkerState>("templateQuestionMarkers");
export const QUESTION_LOCATIONS_META = "templateQuestionLocations";

/** Up to 32 characters of the text block before a position. */
function textBefore(doc: PmNode, pos: number): string {
  const $pos = doc.resolve(pos);
  if (!$pos.parent.isTextblock) return "";
  return doc.textBetween($pos.start(), pos, "", OBJECT_CHAR).slice(-BEFORE_LENGTH);
}

const rangeText = (doc: PmNode, from: number, to: number) => doc.textBetween(from, to, "\n", OBJECT_CHAR);

const inSectionBody = (doc: PmNode, sectionId: string, from: number, to: number) => {
  const section = templateSection(doc, sectionId);
  return !!section && from >= section.bodyFrom && to <= section.bodyTo;
};

function installed(doc: PmNode, location: QuestionLocation, verify: boolean): { location: QuestionLocation; fellBack: boolean } {
  const { anchor } = location;
  const size = doc.content.size;
  if (anchor.kind === "point") {
    const { pos } = anchor;
    if (Number.isSafeInteger(pos) && pos >= 0 && pos <= size && inSectionBody(doc, location.sectionId, pos, pos)) {
      const before = textBefore(doc, pos);
      if (!verify || (typeof anchor.before === "string" && anchor.before !== "" && anchor.before === before)) {
        return { location: { ...location, anchor: { kind: "point", pos, before }, lost: null }, fellBack: false };
      }
    }
  } else if (anchor.kind === "range") {
    const { from, to } = anchor;
    if (Number.isSafeInteger(from) && Number.isSafeInteger(to) && from >= 0 && from < to && to <= size && inSectionBody(doc, location.sectionId, from, to)) {
      const text = rangeText(doc, from, to);
      if (!verify || anchor.text === text) {
        return { location: { ...location, anchor: { kind: "range", from, to, text }, lost: null }, fellBack: false };
      }
    }
  } else return { location: { ...location, anchor: { kind: "section" }, lost: null }, fellBack: false };
  return { location: { ...location, anchor: { kind: "section" }, lost: null }, fellBack: true };
}

function dispatchLocations(editor: Editor, locations: QuestionLocation[]): void {
  editor.view.dispatch(editor.state.tr.setMeta(QUESTION_LOCATIONS_META, locations).setMeta("addToHistory", false));
}

/** Installs the locations of new questions as given. */
export function setQuestionLocations(editor: Editor, locations: readonly QuestionLocation[]): void {
  const doc = editor.state.doc;
  dispatchLocations(editor, locations.map((location) => installed(doc, { ...location, lost: null }, false).location));
}

/** Installs saved locations, each verified against the text it was saved with. */
export function restoreQuestionLocations(
  editor: Editor,
  locations: readonly (SavedQuestionLocation & { label: string })[],
): { anchored: number; fallback: number } {
  const doc = editor.state.doc;
  let fallback = 0;
  const result = locations.map((location) => {
    const done = installed(doc, { ...location, lost: null }, true);
    if (done.fellBack) fallback++;
    return done.location;
  });
  dispatchLocations(editor, result);
  return { anchored: result.length - fallback, fallback };
}

/** Puts the locations in unless the editor already shows the same questions, locations and labels. */
export function syncQuestionLocations(editor: Editor, locations: readonly QuestionLocation[]): void {
  const current = questionMarkersKey.getState(editor.state)?.locations ?? [];
  const same =
    current.length === locations.length &&
    current.every((location, i) => {
      const other = locations[i]!;
      return location.questionId === other.questionId && location.locationId === other.locationId && location.label === other.label;
    });
  if (!same) setQuestionLocations(editor, locations);
}

export interface QuestionPosition {
  questionId: string;
  locationId: string;
  sectionId: string;
  placement: "point" | "range" | "section" | "unanchored";
  pos: number | null;
}

function markerPosition(doc: PmNode, location: QuestionLocation): { placement: QuestionPosition["placement"]; pos: number | null } {
  const { anchor } = location;
  if (anchor.kind === "point") return { placement: "point", pos: anchor.pos };
  if (anchor.kind === "range") return { placement: "range", pos: anchor.to };
  const section = templateSection(doc, location.sectionId);
  return section ? { placement: "section", pos: section.headingEnd - 1 } : { placement: "unanchored", pos: null };
}

export function questionPositions(state: EditorState): QuestionPosition[] {
  const locations = questionMarkersKey.getState(state)?.locations ?? [];
  const positions = locations.map(({ questionId, locationId, sectionId }, i) => ({
    questionId, locationId, sectionId, ...markerPosition(state.doc, locations[i]!), order: i,
  }));
  positions.sort((a, b) => (a.pos ?? Infinity) - (b.pos ?? Infinity) || a.order - b.order);
  return positions.map(({ order: _order, ...position }) => position);
}

export function savedQuestionLocations(state: EditorState): SavedQuestionLocation[] {
  return (questionMarkersKey.getState(state)?.locations ?? []).map(({ questionId, locationId, sectionId, anchor }) => ({
    questionId, locationId, sectionId, anchor,
  }));
}

/** A point just after the one place in the section's body that an agent's quote names. */
export function anchorFromHint(doc: PmNode, sectionId: string, hint: { kind?: unknown; quote?: unknown }): QuestionAnchor {
  const section = templateSection(doc, sectionId);
  const quote = hint.quote;
  if (!section || hint.kind !== "after" || typeof quote !== "string" || quote.trim() === "" || /[\r\n]/.test(quote)) return { kind: "section" };
  const found: number[] = [];
  doc.nodesBetween(section.bodyFrom, section.bodyTo, (node, pos) => {
    if (!node.isTextblock) return true;
    if (pos < section.bodyFrom) return false;
    const text = doc.textBetween(pos + 1, pos + node.nodeSize - 1, "", OBJECT_CHAR);
    for (let at = text.indexOf(quote); at >= 0 && found.length < 2; at = text.indexOf(quote, at + 1)) found.push(pos + 1 + at + quote.length);
    return false;
  });
  if (found.length !== 1) return { kind: "section" };
  return { kind: "point", pos: found[0]!, before: textBefore(doc, found[0]!) };
}

// Following edits.

function insertedRanges(tr: Transaction): [number, number][] {
  const ranges: [number, number][] = [];
  tr.mapping.maps.forEach((map, i) => {
    const rest = tr.mapping.slice(i + 1);
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
      if (newEnd > newStart) ranges.push([rest.map(newStart, -1), rest.map(newEnd, 1)]);
    });
  });
  return ranges;
}

function refind(doc: PmNode, location: QuestionLocation, wasPoint: boolean, ranges: [number, number][]): QuestionAnchor | null {
  const remembered = location.lost!;
  const section = templateSection(doc, location.sectionId);
  if (!section || remembered === "" || remembered.includes("\n")) return null;
  const candidates = new Map<string, QuestionAnchor>();
  for (const [from, to] of ranges) {
    const start = Math.max(from, section.bodyFrom);
    const end = Math.min(to, section.bodyTo);
    if (start > end) continue;
    doc.nodesBetween(start, end, (node, pos) => {
      if (!node.isTextblock) return true;
      const contentStart = pos + 1;
      const text = doc.textBetween(contentStart, pos + node.nodeSize - 1, "", OBJECT_CHAR);
      if (wasPoint) {
        for (let p = Math.max(start, contentStart); p <= Math.min(end, contentStart + text.length); p++) {
          if (text.slice(0, p - contentStart).slice(-BEFORE_LENGTH) === remembered) candidates.set(`p${p}`, { kind: "point", pos: p, before: remembered });
        }
      } else {
        for (let at = text.indexOf(remembered); at >= 0; at = text.indexOf(remembered, at + 1)) {
          const rangeFrom = contentStart + at;
          const rangeTo = rangeFrom + remembered.length;
          if (rangeFrom >= start && rangeTo <= end) candidates.set(`r${rangeFrom}`, { kind: "range", from: rangeFrom, to: rangeTo, text: remembered });
        }
      }
      return false;
    });
  }
  return candidates.size === 1 ? [...candidates.values()][0]! : null;
}

// What kind of anchor a lost location had, kept apart from the saved record.
const lostKinds = new WeakMap<QuestionLocation, "point" | "range">();

function follow(location: QuestionLocation, tr: Transaction, ranges: () => [number, number][]): QuestionLocation {
  const { anchor } = location;
  const doc = tr.doc;
  if (anchor.kind === "point") {
    let pos = anchor.pos;
    for (const step of tr.steps) {
      const map = step.getMap();
      let swallowed = false;
      map.forEach((oldStart, oldEnd) => {
        if (pos > oldStart && pos <= oldEnd) swallowed = true;
      });
      if (swallowed) {
        const lost: QuestionLocation = { ...location, anchor: { kind: "section" }, lost: anchor.before };
        lostKinds.set(lost, "point");
        return lost;
      }
      pos = map.map(pos, -1);
    }
    const before = textBefore(doc, pos);
    return pos === anchor.pos && before === anchor.before ? location : { ...location, anchor: { kind: "point", pos, before } };
  }
  if (anchor.kind === "range") {
    const from = tr.mapping.map(anchor.from, 1);
    const to = tr.mapping.map(anchor.to, -1);
    if (from >= to) {
      const lost: QuestionLocation = { ...location, anchor: { kind: "section" }, lost: anchor.text };
      lostKinds.set(lost, "range");
      return lost;
    }
    const text = rangeText(doc, from, to);
    return from === anchor.from && to === anchor.to && text === anchor.text ? location : { ...location, anchor: { kind: "range", from, to, text } };
  }
  if (location.lost !== null && isHistoryTransaction(tr)) {
    const found = refind(doc, location, lostKinds.get(location) !== "range", ranges());
    if (found) return { ...location, anchor: found, lost: null };
  }
  return location;
}

function markerButton(location: QuestionLocation, placement: string, onActivate: QuestionMarkerOptions["onActivate"]): HTMLElement {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "template-question-marker";
  button.setAttribute("contenteditable", "false");
  button.setAttribute("data-question-id", location.questionId);
  button.setAttribute("data-location-id", location.locationId);
  button.setAttribute("data-placement", placement);
  button.setAttribute("aria-label", `Question: ${location.label}`);
  button.textContent = location.label;
  button.addEventListener("mousedown", (event) => event.preventDefault());
  button.addEventListener("click", (event) => {
    event.preventDefault();
    onActivate?.({ questionId: location.questionId, locationId: location.locationId });
  });
  return button;
}

function markerDecorations(doc: PmNode, locations: readonly QuestionLocation[], onActivate: QuestionMarkerOptions["onActivate"]): DecorationSet {
  const decorations: Decoration[] = [];
  for (const location of locations) {
    const { placement, pos } = markerPosition(doc, location);
    if (pos === null) continue;
    if (location.anchor.kind === "range") {
      decorations.push(Decoration.inline(location.anchor.from, location.anchor.to, { class: "template-question-range", "data-question-id": location.questionId }));
    }
    decorations.push(
      Decoration.widget(pos, () => markerButton(location, placement, onActivate), {
        side: -1,
        key: `${location.locationId}:${placement}:${location.label}`,
        stopEvent: () => true,
        ignoreSelection: true,
      }),
    );
  }
  return DecorationSet.create(doc, decorations);
}

export interface QuestionMarkerOptions {
  onActivate: ((activation: { questionId: string; locationId: string }) => void) | null;
}

export const TemplateQuestionMarkers = Extension.create<QuestionMarkerOptions>({
  name: "templateQuestionMarkers",
  addOptions() {
    return { onActivate: null };
  },
  addProseMirrorPlugins() {
    const onActivate: QuestionMarkerOptions["onActivate"] = (activation) => this.options.onActivate?.(activation);
    return [
      new Plugin<MarkerState>({
        key: questionMarkersKey,
        state: {
          init: (_config, state) => ({ locations: [], decorations: DecorationSet.create(state.doc, []) }),
          apply(tr, previous, _old, state) {
            const installedLocations = tr.getMeta(QUESTION_LOCATIONS_META) as QuestionLocation[] | undefined;
            if (installedLocations) return { locations: installedLocations, decorations: markerDecorations(state.doc, installedLocations, onActivate) };
            if (!tr.docChanged) return previous;
            let ranges: [number, number][] | null = null;
            const lazyRanges = () => (ranges ??= insertedRanges(tr));
            let changed = false;
            const locations = previous.locations.map((location) => {
              const next = follow(location, tr, lazyRanges);
              if (next !== location) changed = true;
              return next;
            });
            const kept = changed ? locations : previous.locations;
            return { locations: kept, decorations: markerDecorations(state.doc, kept, onActivate) };
          },
        },
        props: { decorations: (state) => questionMarkersKey.getState(state)?.decorations },
      }),
    ];
  },
});
