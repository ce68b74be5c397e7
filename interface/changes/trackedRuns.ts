import { Mark, type Node as PmNode, type Schema } from "@tiptap/pm/model";
import { splitAtInlineNodes, type DiffRun } from "./wordDiff";

/** An inline node standing between commented pieces, `at` old-text units in. */
export interface InlineAtom {
  at: number;
  node: PmNode;
}

/** Per code unit of the old text, the marks it carries in the document. */
export type CharacterMarks = readonly (readonly Mark[])[];

const NO_MARKS: readonly Mark[] = [];

function stretches(length: number, marksAt: (i: number) => readonly Mark[], breaks: ReadonlySet<number>): [number, number][] {
  const result: [number, number][] = [];
  let start = 0;
  for (let i = 1; i <= length; i++) {
    if (i === length || breaks.has(i) || !Mark.sameSet(marksAt(i) as Mark[], marksAt(i - 1) as Mark[])) {
      result.push([start, i]);
      start = i;
    }
  }
  return result;
}

/** The inline nodes that replace one block's commented pieces with the tracked runs. */
export function buildTrackedRuns(
  schema: Schema,
  commentId: string,
  characterMarks: CharacterMarks,
  runs: readonly DiffRun[],
  proposalId: string | null,
  atoms: readonly InlineAtom[] = [],
): PmNode[] {
  const comment = schema.marks.comment!.create({ commentId });
  const insertion = schema.marks.insertion!.create({ commentId, proposalId });
  const deletion = schema.marks.deletion!.create({ commentId, proposalId });
  const split = splitAtInlineNodes(runs, atoms.map((atom) => atom.at));
  const out: PmNode[] = [];
  let c = 0;
  let nextAtom = 0;
  const placeAtomsUpTo = (offset: number) => {
    while (nextAtom < atoms.length && atoms[nextAtom]!.at <= offset) out.push(atoms[nextAtom++]!.node);
  };
  const text = (value: string, marks: readonly Mark[], ...extra: Mark[]) =>
    schema.text(value, Mark.setFrom([...marks, ...extra]));

  for (const run of split) {
    if (run.text === "") continue;
    if (run.type === "insert") {
      const sources = run.origSources;
      if (!sources) {
        out.push(text(run.text, NO_MARKS, comment, insertion));
        continue;
      }
      // Inserted words carry no formatting; only carried-over white space keeps its marks.
      const marksAt = (i: number) => {
        const source = sources[i];
        return source == null ? NO_MARKS : characterMarks[source] ?? NO_MARKS;
      };
      for (const [from, to] of stretches(run.text.length, marksAt, new Set())) {
        out.push(text(run.text.slice(from, to), marksAt(from), comment, insertion));
      }
      continue;
    }
    placeAtomsUpTo(c);
    const start = c;
    const marksAt = (i: number) => characterMarks[start + i] ?? NO_MARKS;
    const inside = new Set<number>();
    for (const atom of atoms) if (atom.at > start && atom.at < start + run.text.length) inside.add(atom.at - start);
    for (const [from, to] of stretches(run.text.length, marksAt, inside)) {
      const value = run.text.slice(from, to);
      out.push(run.type === "delete" ? text(value, marksAt(from), deletion, comment) : text(value, marksAt(from), comment));
      if (inside.has(to)) placeAtomsUpTo(start + to);
    }
    c += run.text.length;
  }
  placeAtomsUpTo(Number.POSITIVE_INFINITY);
  return out;
}
