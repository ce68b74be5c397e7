import { ContentMatch, Fragment, type Node as PmNode } from "@tiptap/pm/model";

// ProseMirror answers "could this command run here?" by walking a parent's
// children from the first one: matching the content expression up to an index
// and visiting the nodes between two positions. At the document's top level
// that is a walk over every block before the caret, repeated by every command
// that is asked. While `withIndexedFragments` runs, large fragments (immutable,
// like the nodes holding them) answer both from tables built once per fragment:
// the same answers, found by lookup instead of by walking.

const LARGE = 64;

type MatchFragment = (this: ContentMatch, frag: Fragment, start?: number, end?: number) => ContentMatch | null;
type NodesBetween = (this: Fragment, from: number, to: number, f: (node: PmNode, pos: number, parent: PmNode | null, index: number) => boolean | void, nodeStart?: number, parent?: PmNode) => void;

const matchProto = ContentMatch.prototype as unknown as { matchFragment: MatchFragment };
const fragmentProto = Fragment.prototype as unknown as { nodesBetween: NodesBetween };
const plainMatchFragment = matchProto.matchFragment;
const plainNodesBetween = fragmentProto.nodesBetween;

let active = 0;
// Per fragment and starting match: the match after each prefix of the children.
let prefixes = new Map<Fragment, Map<ContentMatch, (ContentMatch | null)[]>>();
// Per fragment and starting match: other spans of children, by "start:end".
let spans = new Map<Fragment, Map<ContentMatch, Map<string, ContentMatch | null>>>();
// Per fragment: the position after each child.
let ends = new Map<Fragment, number[]>();

function inner<K, V>(outer: Map<Fragment, Map<K, V>>, frag: Fragment): Map<K, V> {
  let map = outer.get(frag);
  if (!map) outer.set(frag, (map = new Map()));
  return map;
}

const indexedMatchFragment: MatchFragment = function (this: ContentMatch, frag, start = 0, end = frag.childCount) {
  if (frag.childCount < LARGE) return plainMatchFragment.call(this, frag, start, end);
  if (start === 0 && end >= 0 && end <= frag.childCount) {
    const byMatch = inner(prefixes, frag);
    let states = byMatch.get(this);
    if (!states) byMatch.set(this, (states = [this]));
    // Built as far as asked: the caret's index, not the whole document.
    while (states.length <= end) {
      const cur = states[states.length - 1]!;
      states.push(cur && cur.matchType(frag.child(states.length - 1).type));
    }
    return states[end]!;
  }
  const byMatch = inner(spans, frag);
  let known = byMatch.get(this);
  if (!known) byMatch.set(this, (known = new Map()));
  const key = `${start}:${end}`;
  if (known.has(key)) return known.get(key)!;
  const found = plainMatchFragment.call(this, frag, start, end);
  known.set(key, found);
  return found;
};

/** The position after each child, built as far as the first child ending after `from`. */
function endsOf(frag: Fragment, from: number): number[] {
  let list = ends.get(frag);
  if (!list) ends.set(frag, (list = []));
  const content = frag.content;
  let pos = list.length > 0 ? list[list.length - 1]! : 0;
  while (list.length < content.length && pos <= from) list.push((pos += content[list.length]!.nodeSize));
  return list;
}

const indexedNodesBetween: NodesBetween = function (this: Fragment, from, to, f, nodeStart = 0, parent) {
  if (this.childCount < LARGE) return plainNodesBetween.call(this, from, to, f, nodeStart, parent);
  // Children ending at or before `from` are passed over without a call; they are a prefix.
  const list = endsOf(this, from);
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (list[mid]! > from) high = mid;
    else low = mid + 1;
  }
  const content = this.content;
  for (let i = low, pos = low > 0 ? list[low - 1]! : 0; pos < to; i++) {
    const child = content[i]!;
    const end = pos + child.nodeSize;
    if (end > from && f(child, nodeStart + pos, parent || null, i) !== false && child.content.size) {
      const start = pos + 1;
      child.nodesBetween(Math.max(0, from - start), Math.min(child.content.size, to - start), f, nodeStart + start);
    }
    pos = end;
  }
};

/** Runs `work` with large fragments answering content matches and position walks from tables. */
export function withIndexedFragments<T>(work: () => T): T {
  if (active++ === 0) {
    matchProto.matchFragment = indexedMatchFragment;
    fragmentProto.nodesBetween = indexedNodesBetween;
  }
  try {
    return work();
  } finally {
    if (--active === 0) {
      matchProto.matchFragment = plainMatchFragment;
      fragmentProto.nodesBetween = plainNodesBetween;
      prefixes = new Map();
      spans = new Map();
      ends = new Map();
    }
  }
}
