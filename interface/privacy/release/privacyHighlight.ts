import { Extension, type Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { PRIVATE_ARIA_LABEL, PRIVATE_LABEL } from "../../editor/privacyMarks";
import { blockText } from "../masking";
import { screenSpans, type MaskSpan, type PrivacyDetector } from "../masking";
import { isPiiKind, privacyKindLabel } from "../masking";
import type { PrivacyScanSource } from "../masking";
import { blockNotPrivateRuns, blockPrivateRuns, validNotPrivateSpans } from "./privateMarks";
import { releasableFragments } from "./releaseFragments";
import { NodeCache } from "../../changes/nodeCaches";
import { settleTimer } from "../../ui/settleTimer";
import "./privacy.css";

// Before anything is sent the user sees what will be masked: every text block
// is screened as a request would mask it, and each private value is drawn.
// An edit re-screens only the blocks it changed; the detection of unchanged
// blocks is kept per detector and block node.

export interface ScanSummary {
  detected: number;
  manual: number;
  complete: boolean;
  failed: boolean;
  scanning: boolean;
}

/** What a drawn or masked range records for the Not private checks and the highlight menu. */
export interface MaskedRangeSpec {
  source: "manual" | "detector" | "known";
  kind: string;
  text: string;
  releaseFrom: number;
  releaseTo: number;
  /** A private run: drawn by its mark, only recorded here. */
  effectivelyMasked?: boolean;
  released?: boolean;
}

interface HighlightState {
  decorations: DecorationSet;
  summary: ScanSummary;
  refresh: number;
  requested: number;
}

interface ScanResult {
  requested: number;
  decorations: DecorationSet;
  summary: ScanSummary;
}

export const privacyHighlightKey = new PluginKey<HighlightState>("privacyHighlight");

const OFF: ScanSummary = { detected: 0, manual: 0, complete: true, failed: false, scanning: false };

type Detection = { spans: MaskSpan[] } | { failed: true };

// Per detector, per block node: a block the edit left alone is not screened again.
const detections = new NodeCache<WeakMap<PmNode, Detection>, PrivacyDetector>();

/** The detector's spans of a text, with anything unusable dropped quietly. */
function usableSpans(text: string, spans: unknown): MaskSpan[] {
  if (!Array.isArray(spans)) return [];
  const out: MaskSpan[] = [];
  for (const span of spans as { start?: unknown; end?: unknown; kind?: unknown; text?: unknown }[]) {
    const { start, end, kind } = span ?? {};
    if (!isPiiKind(kind) || !Number.isInteger(start) || !Number.isInteger(end)) continue;
    const s = start as number;
    const e = end as number;
    if (s < 0 || s >= e || e > text.length || span.text !== text.slice(s, e) || text.slice(s, e).trim() === "") continue;
    out.push({ start: s, end: e, kind, text: text.slice(s, e), source: "detector" });
  }
  return out;
}

async function detect(detector: PrivacyDetector, block: PmNode, text: string): Promise<Detection> {
  let perBlock = detections.get(detector);
  if (!perBlock) detections.set(detector, (perBlock = new WeakMap()));
  const known = perBlock.get(block);
  if (known) return known;
  let found: Detection;
  try {
    found = { spans: usableSpans(text, await detector.detect(text)) };
  } catch {
    found = { failed: true };
  }
  perBlock.set(block, found);
  return found;
}

function spanLabel(span: MaskSpan): string {
  if (span.source === "manual") return PRIVATE_ARIA_LABEL;
  const label = privacyKindLabel(span.kind);
  return span.source === "known" ? `${label} — already masked in this session; it stays masked.` : `${label} — detected on this device; replaced by a placeholder before anything is sent.`;
}

/** The merged range of overlapping candidates that holds the span. */
function releaseRange(span: MaskSpan, candidates: readonly MaskSpan[]): { start: number; end: number } {
  let start = span.start;
  let end = span.end;
  for (let grown = true; grown; ) {
    grown = false;
    for (const c of candidates) {
      if (c.start < end && start < c.end && (c.start < start || c.end > end)) {
        start = Math.min(start, c.start);
        end = Math.max(end, c.end);
        grown = true;
      }
    }
  }
  return { start, end };
}

/** Screens every block of the document; the decorations and the summary. */
export async function scanDocument(doc: PmNode, source: PrivacyScanSource): Promise<{ decorations: Decoration[]; summary: ScanSummary }> {
  const decorations: Decoration[] = [];
  if (!source.enabled()) return { decorations, summary: OFF };
  const detector = source.detector();
  const terms = source.terms();
  const vault = source.vault();
  const validIds = new Set(validNotPrivateSpans(doc).map((span) => span.id));
  const summary: ScanSummary = { detected: 0, manual: 0, complete: detector !== null, failed: false, scanning: false };
  const blocks: { block: PmNode; pos: number; text: string }[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    const text = blockText(node);
    if (text.trim() !== "") blocks.push({ block: node, pos, text });
    return false;
  });
  for (const { block, pos, text } of blocks) {
    const base = pos + 1;
    const runs = blockPrivateRuns(block, pos);
    const leading: MaskSpan[] = runs.map((run) => ({ start: run.from - base, end: run.to - base, kind: run.kind, text: run.value, source: "manual" }));
    let detected: MaskSpan[] = [];
    if (detector) {
      const found = await detect(detector, block, text);
      if ("failed" in found) {
        summary.failed = true;
        summary.complete = false;
      } else detected = found.spans;
    }
    const { accepted, candidates } = screenSpans(text, { leading, manualTerms: terms, vault, detected });
    const fragments = blockNotPrivateRuns(block, pos)
      .filter((span) => validIds.has(span.id))
      .flatMap((span) => {
        const range = { start: span.from - base, end: span.to - base };
        const manual = span.manualConsent !== null;
        return releasableFragments(text, range, candidates, manual).fragments.map((fragment) => ({ ...fragment, manual }));
      });
    const runStarts = new Set(leading.map((span) => `${span.start}:${span.end}`));
    for (const span of accepted) {
      const isRun = runStarts.has(`${span.start}:${span.end}`) && span.source === "manual";
      const released = fragments.some((f) => f.start <= span.start && span.end <= f.end && (span.source !== "manual" || f.manual));
      const from = base + span.start;
      const to = base + span.end;
      if (released) {
        if (isRun) decorations.push(Decoration.inline(from, to, { class: "private-released-here" }, { released: true }));
        continue;
      }
      const range = releaseRange(span, candidates);
      const spec: MaskedRangeSpec = { source: span.source, kind: span.kind, text: span.text, releaseFrom: base + range.start, releaseTo: base + range.end };
      if (span.source === "manual") summary.manual += 1;
      else summary.detected += 1;
      if (isRun) {
        decorations.push(Decoration.inline(from, to, {}, { ...spec, effectivelyMasked: true }));
        continue;
      }
      const label = span.source === "manual" ? PRIVATE_LABEL : `${privacyKindLabel(span.kind)} · replaced before sending`;
      decorations.push(
        Decoration.inline(
          from,
          to,
          {
            class: `private-span ${span.source === "manual" ? "private-manual" : "private-detected"}`,
            "data-private-kind": span.kind,
            "data-private-source": span.source,
            "data-private-label": label,
            "aria-label": spanLabel(span),
            tabindex: "0",
          },
          spec,
        ),
      );
    }
  }
  return { decorations, summary };
}

const sameShown = (a: DecorationSet, b: DecorationSet, doc: PmNode) => {
  const key = (set: DecorationSet) => JSON.stringify(set.find(0, doc.content.size).map((d) => [d.from, d.to, d.spec]));
  return key(a) === key(b);
};

export interface PrivacyHighlightOptions {
  source: PrivacyScanSource | null;
  debounceMs: number;
}

export const PrivacyHighlight = Extension.create<PrivacyHighlightOptions>({
  name: "privacyHighlight",
  addOptions() {
    return { source: null, debounceMs: 300 };
  },
  addProseMirrorPlugins() {
    const { source, debounceMs } = this.options;
    return [
      new Plugin<HighlightState>({
        key: privacyHighlightKey,
        state: {
          init: () => ({ decorations: DecorationSet.empty, summary: { ...OFF, scanning: true }, refresh: 0, requested: 0 }),
          apply(tr, value) {
            const meta = tr.getMeta(privacyHighlightKey) as { refresh: true } | ScanResult | undefined;
            let next = value;
            if (tr.docChanged) next = { ...next, decorations: next.decorations.map(tr.mapping, tr.doc), requested: next.requested + 1, summary: { ...next.summary, scanning: true } };
            if (meta && "refresh" in meta) next = { ...next, refresh: next.refresh + 1, requested: next.requested + 1, summary: { ...next.summary, scanning: true } };
            else if (meta && meta.requested === next.requested) next = { ...next, decorations: meta.decorations, summary: meta.summary };
            return next;
          },
        },
        props: {
          decorations: (state) => privacyHighlightKey.getState(state)!.decorations,
        },
        view(view) {
          let generation = 0;
          let seen = -1;
          let destroyed = false;
          const run = async () => {
            const mine = ++generation;
            const state = view.state;
            const requested = privacyHighlightKey.getState(state)!.requested;
            const detector = source?.detector() ?? null;
            const result = source ? await scanDocument(state.doc, source) : { decorations: [], summary: OFF };
            if (destroyed || mine !== generation) return;
            // A newer document or another model: what was found no longer fits.
            if (view.state.doc !== state.doc || (source?.detector() ?? null) !== detector) return schedule();
            const current = privacyHighlightKey.getState(view.state)!;
            const decorations = DecorationSet.create(state.doc, result.decorations);
            const summary = { ...result.summary, scanning: false };
            if (JSON.stringify(current.summary) === JSON.stringify(summary) && sameShown(current.decorations, decorations, state.doc)) return;
            view.dispatch(view.state.tr.setMeta(privacyHighlightKey, { requested, decorations, summary } satisfies ScanResult).setMeta("addToHistory", false));
          };
          const timer = settleTimer(() => void run());
          const schedule = () => {
            timer.start(debounceMs);
          };
          const update = () => {
            const requested = privacyHighlightKey.getState(view.state)!.requested;
            if (requested !== seen) {
              seen = requested;
              schedule();
            }
          };
          update();
          return {
            update,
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

/** Asks for a new scan, as when privacy mode's state or the document's terms change. */
export function refreshPrivacyScan(editor: Editor): void {
  if (editor.isDestroyed || !privacyHighlightKey.getState(editor.state)) return;
  editor.view.dispatch(editor.state.tr.setMeta(privacyHighlightKey, { refresh: true }).setMeta("addToHistory", false));
}

/** The scan's summary; before any scan it counts nothing and says scanning. */
export function privacyScanSummary(state: EditorState): ScanSummary {
  return privacyHighlightKey.getState(state)?.summary ?? { ...OFF, scanning: true };
}

/** The masked ranges the finished scan found overlapping a range, with their release ranges. */
export function maskedRangesAt(state: EditorState, from: number, to: number): (MaskedRangeSpec & { from: number; to: number })[] {
  const highlight = privacyHighlightKey.getState(state);
  if (!highlight) return [];
  return highlight.decorations
    .find(from, to)
    .filter((d) => !(d.spec as MaskedRangeSpec).released && d.from < to && from < d.to)
    .map((d) => ({ ...(d.spec as MaskedRangeSpec), from: d.from, to: d.to }));
}

/** What the highlight scan knows, when it runs in this editor: whether it is done and where masked values must be released whole. */
export interface ScanFacts {
  ready: boolean;
  /** Release ranges of masked spans overlapping the range. */
  releaseRanges(from: number, to: number): { from: number; to: number }[];
}

/** What the Not private checks need of the scan, once it runs in this editor; null where it does not. */
export function scanFacts(state: EditorState): ScanFacts | null {
  const highlight = privacyHighlightKey.getState(state);
  if (!highlight) return null;
  const { summary } = highlight;
  return {
    ready: !summary.scanning && summary.complete && !summary.failed,
    releaseRanges: (from, to) => maskedRangesAt(state, from, to).map((range) => ({ from: range.releaseFrom, to: range.releaseTo })),
  };
}
