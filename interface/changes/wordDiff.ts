import { diffTokens, type Component } from "./myers";

// Word-level difference of one block's text. Offsets and lengths are UTF-16 code
// units; the tokenizers read code points, so an astral character is one token.

export interface DiffRun {
  type: "equal" | "delete" | "insert";
  text: string;
  /** Insert runs of diffWords: per code unit, the old offset it was carried over from, or null. */
  origSources?: (number | null)[];
}

function isWordChar(cp: number): boolean {
  return (
    (cp >= 0x41 && cp <= 0x5a) || (cp >= 0x61 && cp <= 0x7a) || (cp >= 0x30 && cp <= 0x39) || cp === 0x5f ||
    cp === 0xad || (cp >= 0xc0 && cp <= 0xd6) || (cp >= 0xd8 && cp <= 0xf6) || (cp >= 0xf8 && cp <= 0x2c6) ||
    (cp >= 0x2c8 && cp <= 0x2d7) || (cp >= 0x2de && cp <= 0x2ff) || (cp >= 0x1e00 && cp <= 0x1eff)
  );
}

/** White space other than LF and CR. */
function isInlineSpace(cp: number): boolean {
  return (
    cp === 0x09 || cp === 0x0b || cp === 0x0c || cp === 0x20 || cp === 0xa0 || cp === 0x1680 ||
    (cp >= 0x2000 && cp <= 0x200a) || cp === 0x2028 || cp === 0x2029 || cp === 0x202f || cp === 0x205f ||
    cp === 0x3000 || cp === 0xfeff
  );
}

function isWhiteSpace(cp: number): boolean {
  return cp === 0x0a || cp === 0x0d || isInlineSpace(cp);
}

function codePointWidth(cp: number): number {
  return cp > 0xffff ? 2 : 1;
}

export function wordTokens(text: string): string[] {
  const tokens: string[] = [];
  let i = 0;
  while (i < text.length) {
    const start = i;
    const cp = text.codePointAt(i)!;
    if (cp === 0x0d && text.charCodeAt(i + 1) === 0x0a) i += 2;
    else if (cp === 0x0a) i += 1;
    else if (isWordChar(cp)) {
      while (i < text.length && isWordChar(text.charCodeAt(i))) i++;
    } else if (isInlineSpace(cp)) {
      while (i < text.length && isInlineSpace(text.charCodeAt(i))) i++;
    } else i += codePointWidth(cp);
    tokens.push(text.slice(start, i));
  }
  return tokens;
}

export function characterTokens(text: string): string[] {
  return Array.from(text);
}

function isAllWhiteSpace(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (!isWhiteSpace(text.charCodeAt(i))) return false;
  return text.length > 0;
}

export function diffWords(oldText: string, newText: string): DiffRun[] {
  if (oldText === newText) return oldText === "" ? [] : [{ type: "equal", text: oldText }];
  const parts = diffTokens(wordTokens(oldText), wordTokens(newText));
  const runs: DiffRun[] = [];
  let deleted = "";
  let inserted = "";
  let sources: (number | null)[] = [];
  let oldOffset = 0;
  const flush = () => {
    if (deleted !== "") runs.push({ type: "delete", text: deleted });
    if (inserted !== "") runs.push({ type: "insert", text: inserted, origSources: sources });
    deleted = "";
    inserted = "";
    sources = [];
  };
  parts.forEach((part: Component, index) => {
    if (part.kind === "added") {
      inserted += part.text;
      for (let i = 0; i < part.text.length; i++) sources.push(null);
    } else if (part.kind === "removed") {
      deleted += part.text;
      oldOffset += part.text.length;
    } else {
      const following = parts[index + 1];
      const pending = deleted !== "" || inserted !== "";
      // White space that only separates changed words is shown as replaced.
      if (pending && following && following.kind !== "equal" && isAllWhiteSpace(part.text)) {
        deleted += part.text;
        inserted += part.text;
        for (let i = 0; i < part.text.length; i++) sources.push(oldOffset + i);
      } else {
        flush();
        runs.push({ type: "equal", text: part.text });
      }
      oldOffset += part.text.length;
    }
  });
  flush();
  return runs;
}

function spells(runs: readonly DiffRun[], skip: DiffRun["type"], text: string): boolean {
  let joined = "";
  for (const run of runs) if (run.type !== skip) joined += run.text;
  return joined === text;
}

/** diffWords, falling back to one whole replacement if the runs do not spell both texts. */
export function diffBlockText(oldText: string, newText: string): DiffRun[] {
  const runs = diffWords(oldText, newText);
  if (spells(runs, "insert", oldText) && spells(runs, "delete", newText)) return runs;
  const whole: DiffRun[] = [];
  if (oldText !== "") whole.push({ type: "delete", text: oldText });
  if (newText !== "") whole.push({ type: "insert", text: newText });
  return whole;
}

/** The offset in the new text that stands where the given old offset stood. */
export function mapOffsetByChars(oldText: string, newText: string, offset: number): number {
  const parts = diffTokens(characterTokens(oldText), characterTokens(newText));
  let r = 0;
  let s = 0;
  for (const part of parts) {
    const length = part.text.length;
    if (part.kind === "added") {
      s += length;
      continue;
    }
    if (r + length >= offset) return part.kind === "removed" ? s : s + (offset - r);
    r += length;
    if (part.kind === "equal") s += length;
  }
  return newText.length;
}

/** Cuts each delete-then-insert pair at the old offsets that fall strictly inside it. */
export function splitAtInlineNodes(runs: readonly DiffRun[], offsets: readonly number[]): DiffRun[] {
  if (offsets.length === 0) return [...runs];
  const cuts = [...new Set(offsets)].sort((a, b) => a - b);
  const result: DiffRun[] = [];
  let oldOffset = 0;
  for (let index = 0; index < runs.length; index++) {
    const run = runs[index]!;
    const following = runs[index + 1];
    if (run.type === "insert") {
      result.push(run);
      continue;
    }
    const start = oldOffset;
    const end = start + run.text.length;
    oldOffset = end;
    const inside = run.type === "delete" ? cuts.filter((cut) => cut > start && cut < end) : [];
    if (inside.length === 0 || following?.type !== "insert") {
      result.push(run);
      continue;
    }
    result.push(...splitPair(run.text, following, start, inside));
    index++;
  }
  return result;
}

function cutFromSources(sources: readonly (number | null)[] | undefined, at: number): number | null {
  if (!sources) return null;
  const exact = sources.indexOf(at);
  if (exact >= 0) return exact;
  const before = sources.indexOf(at - 1);
  return before >= 0 ? before + 1 : null;
}

function splitPair(deleted: string, insert: DiffRun, start: number, offsets: readonly number[]): DiffRun[] {
  const inserted = insert.text;
  const known = offsets.map((offset) => cutFromSources(insert.origSources, offset));
  const pieces: DiffRun[] = [];
  let deletedCut = 0;
  let insertedCut = 0;
  const emit = (deletedEnd: number, insertedEnd: number) => {
    if (deletedEnd > deletedCut) pieces.push({ type: "delete", text: deleted.slice(deletedCut, deletedEnd) });
    if (insertedEnd > insertedCut) {
      const piece: DiffRun = { type: "insert", text: inserted.slice(insertedCut, insertedEnd) };
      if (insert.origSources) piece.origSources = insert.origSources.slice(insertedCut, insertedEnd);
      pieces.push(piece);
    }
    deletedCut = Math.max(deletedCut, deletedEnd);
    insertedCut = Math.max(insertedCut, insertedEnd);
  };
  offsets.forEach((offset, i) => {
    let cut = known[i] ?? null;
    if (cut === null) {
      const laterKnown = known.slice(i + 1).find((value) => value !== null);
      const upper = laterKnown ?? inserted.length;
      const mapped = mapOffsetByChars(deleted, inserted, offset - start);
      cut = Math.min(Math.max(mapped, insertedCut), upper);
    }
    emit(offset - start, cut);
  });
  emit(deleted.length, inserted.length);
  return pieces;
}
