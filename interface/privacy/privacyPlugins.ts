import { Extension } from "@tiptap/core";
import { Fragment, Slice, type Mark, type MarkType, type Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import {
  blockNotPrivateRuns, changeReachesNotPrivate, documentConsentBasis, documentPrivateTerms, followRuns, isReleasable, REGISTER_ATTR, uncountedNotPrivateRuns,
} from "./release";
import { touchedBlocks, writtenRanges } from "./screening";
import { PrivateHighlightInteraction, PrivateUnderlineLocks } from "./release";
import { markTermOccurrences, PRIVATE_TERMS_RELEASE, REVOKE_MANUAL_CONSENT, revokeConsents } from "./release";

// The editor plug-ins that keep the privacy marks true to the document while
// the user edits: the register of manual terms, the term sync that makes
// every new copy of a term private, and the guard that takes a Not private
// span off once its text changes. Both re-check only the text blocks a change
// touched (all of them when the terms change), which gives the same result as
// a pass over the whole document.

/** The document's register of manual terms, a document attribute never written into HTML. */
export const PrivateTermRegistry = Extension.create({
  name: "privateTermRegistry",
  addGlobalAttributes() {
    return [{ types: ["doc"], attributes: { [REGISTER_ATTR]: { default: null, rendered: false, keepOnSplit: false } } }];
  },
  addProseMirrorPlugins() {
    // Every transaction carries the document's run lists forward, so the plug-ins below never list them from scratch.
    return [
      new Plugin({
        key: new PluginKey("privateRunsFollow"),
        state: {
          init: () => null,
          apply(tr) {
            followRuns(tr);
            return null;
          },
        },
      }),
    ];
  },
});

const isHistoryStep = (tr: Transaction) => tr.getMeta("history$") !== undefined;

const sameTerms = (a: readonly { value: string; kind?: string }[], b: readonly { value: string; kind?: string }[]) =>
  a.length === b.length && a.every((term, i) => term.value === b[i]!.value && (term.kind ?? "MANUAL") === (b[i]!.kind ?? "MANUAL"));

/** Every copy of every term stays private: typed, pasted or uncovered by an edit. */
export const PrivateTermSync = Extension.create({
  name: "privateTermSync",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("privateTermSync"),
        appendTransaction(transactions, oldState, newState) {
          const changes = transactions.filter((tr) => tr.docChanged && !tr.getMeta(PRIVATE_TERMS_RELEASE) && !isHistoryStep(tr));
          if (changes.length === 0) return null;
          const before = documentPrivateTerms(oldState.doc);
          const after = documentPrivateTerms(newState.doc);
          if (before.length === 0 && after.length === 0) return null;
          // The register first, then run values old and new; the first kind seen wins.
          const terms: { value: string; kind?: string }[] = [];
          const seen = new Set<string>();
          for (const term of [...after, ...before]) {
            if (seen.has(term.value)) continue;
            seen.add(term.value);
            terms.push(term);
          }
          const tr = newState.tr;
          const blocks = sameTerms(before, after) ? touchedBlocks(newState.doc, changes) : undefined;
          const marked = markTermOccurrences(tr, terms, { containing: true, ...(blocks ? { blocks } : {}) });
          if (!tr.docChanged) return null;
          const { selection } = newState;
          if (selection.empty && marked.some((range) => range.to === selection.from)) tr.removeStoredMark(newState.schema.marks.private!);
          if (changes.every((change) => change.getMeta("addToHistory") === false)) tr.setMeta("addToHistory", false);
          return tr;
        },
      }),
    ];
  },
});

function stripMark(fragment: Fragment, type: MarkType): Fragment {
  const nodes: PmNode[] = [];
  fragment.forEach((node) => {
    if (node.isText) nodes.push(node.mark(type.removeFromSet(node.marks) as readonly Mark[]));
    else nodes.push(node.copy(stripMark(node.content, type)));
  });
  return Fragment.fromArray(nodes);
}

/** Not private never travels: a copied or pasted span is ordinary text. */
function withoutNotPrivate(slice: Slice, type: MarkType | undefined): Slice {
  return type ? new Slice(stripMark(slice.content, type), slice.openStart, slice.openEnd) : slice;
}

/** A Not private span lasts only while its text is unchanged. */
export const NotPrivateGuard = Extension.create({
  name: "notPrivateGuard",
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("notPrivateGuard"),
        props: {
          transformPasted: (slice, view) => withoutNotPrivate(slice, view.state.schema.marks.notPrivate),
          transformCopied: (slice, view) => withoutNotPrivate(slice, view.state.schema.marks.notPrivate),
        },
        appendTransaction(transactions, oldState, newState) {
          const changes = transactions.filter((tr) => tr.docChanged && !isHistoryStep(tr));
          const type = newState.schema.marks.notPrivate;
          if (changes.length === 0 || !type) return null;
          const doc = newState.doc;
          const termsMoved = documentConsentBasis(oldState.doc) !== documentConsentBasis(doc);
          const revoke = termsMoved || changes.some((tr) => tr.getMeta(REVOKE_MANUAL_CONSENT));
          const blocks = touchedBlocks(doc, changes);
          // Where the changes wrote, in the final document: an insertion touches a span only strictly inside it.
          const written = writtenRanges(changes, true);
          const tr = newState.tr;
          for (const pos of blocks) {
            const block = doc.nodeAt(pos);
            if (!block?.isTextblock) continue;
            for (const span of blockNotPrivateRuns(block, pos)) {
              const touched = written.some((w) => (w.from === w.to ? span.from < w.from && w.from < span.to : w.from < span.to && span.from < w.to));
              if (touched || span.tracked || span.id === "" || span.recorded !== span.text || !isReleasable(span.text)) tr.removeMark(span.from, span.to, type);
            }
          }
          // Whether a span counts also hangs on the others (an id used once, the first 100): checked where a change reached a span.
          if (changes.some(changeReachesNotPrivate)) {
            followRuns(tr);
            for (const run of uncountedNotPrivateRuns(tr.doc)) tr.removeMark(run.from, run.to, type);
          }
          if (revoke) revokeConsents(tr);
          if (!tr.docChanged) return null;
          if (changes.every((change) => change.getMeta("addToHistory") === false)) tr.setMeta("addToHistory", false);
          return tr;
        },
      }),
    ];
  },
});

/** The editor's "privacy" slot: the register, the term sync, the guard, and the highlight's keyboard and locks. */
export const privacyEditorPlugins = () => [PrivateTermRegistry, PrivateTermSync, NotPrivateGuard, PrivateHighlightInteraction, PrivateUnderlineLocks];
