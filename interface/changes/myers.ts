// Myers' greedy O(ND) difference over token lists, in its published form: the
// common prefix first, then for D = 1, 2, … every diagonal k from −D to D in
// steps of two, extended from a neighbour and then along equal tokens.

export type ComponentKind = "equal" | "removed" | "added";

export interface Component {
  kind: ComponentKind;
  /** The joined text of the component's tokens. */
  text: string;
}

// Paths on neighbouring diagonals share their history, so each step keeps only
// a run-length link to what came before it.
interface Step {
  kind: ComponentKind;
  count: number;
  previous: Step | undefined;
}

interface Path {
  oldPos: number;
  last: Step | undefined;
}

function extend(path: Path, kind: ComponentKind, oldPos: number): Path {
  const last = path.last;
  if (last && last.kind === kind) {
    return { oldPos, last: { kind, count: last.count + 1, previous: last.previous } };
  }
  return { oldPos, last: { kind, count: 1, previous: last } };
}

function follow(path: Path, oldTokens: readonly string[], newTokens: readonly string[], k: number): Path {
  let oldPos = path.oldPos;
  let newPos = oldPos - k;
  let count = 0;
  while (oldPos < oldTokens.length && newPos < newTokens.length && oldTokens[oldPos] === newTokens[newPos]) {
    oldPos++;
    newPos++;
    count++;
  }
  if (count === 0) return path;
  const last = path.last;
  if (last && last.kind === "equal") {
    return { oldPos, last: { kind: "equal", count: last.count + count, previous: last.previous } };
  }
  return { oldPos, last: { kind: "equal", count, previous: last } };
}

function components(last: Step | undefined, oldTokens: readonly string[], newTokens: readonly string[]): Component[] {
  const steps: Step[] = [];
  for (let step = last; step; step = step.previous) steps.push(step);
  steps.reverse();
  const result: Component[] = [];
  let oldPos = 0;
  let newPos = 0;
  for (const step of steps) {
    if (step.kind === "added") {
      result.push({ kind: "added", text: newTokens.slice(newPos, newPos + step.count).join("") });
      newPos += step.count;
    } else if (step.kind === "removed") {
      result.push({ kind: "removed", text: oldTokens.slice(oldPos, oldPos + step.count).join("") });
      oldPos += step.count;
    } else {
      result.push({ kind: "equal", text: oldTokens.slice(oldPos, oldPos + step.count).join("") });
      oldPos += step.count;
      newPos += step.count;
    }
  }
  return result;
}

/** The components that turn the old tokens into the new ones. */
export function diffTokens(oldTokens: readonly string[], newTokens: readonly string[]): Component[] {
  const oldLength = oldTokens.length;
  const newLength = newTokens.length;
  // Diagonal k is stored at k + offset; undefined marks a diagonal no valid path
  // reaches. Step d reads only diagonals of the other parity, so one array serves.
  const offset = oldLength + newLength + 1;
  const paths: (Path | undefined)[] = new Array(2 * offset + 1);
  const start = follow({ oldPos: 0, last: undefined }, oldTokens, newTokens, 0);
  if (start.oldPos >= oldLength && start.oldPos >= newLength) return components(start.last, oldTokens, newTokens);
  paths[offset] = start;

  for (let d = 1; d <= oldLength + newLength; d++) {
    for (let k = -d; k <= d; k += 2) {
      const fromAbove = paths[offset + k + 1]; // one insertion away
      const fromBelow = paths[offset + k - 1]; // one deletion away
      // An insertion keeps the old position; it is possible while new tokens remain.
      const canInsert = fromAbove !== undefined && fromAbove.oldPos - k <= newLength;
      const canDelete = fromBelow !== undefined && fromBelow.oldPos + 1 <= oldLength;
      let chosen: Path | undefined;
      const preferInsert = k === -d || (k !== d && (fromBelow?.oldPos ?? -1) < (fromAbove?.oldPos ?? -1));
      if (canInsert && (preferInsert || !canDelete)) chosen = extend(fromAbove, "added", fromAbove.oldPos);
      else if (canDelete) chosen = extend(fromBelow, "removed", fromBelow.oldPos + 1);
      if (chosen) {
        chosen = follow(chosen, oldTokens, newTokens, k);
        if (chosen.oldPos >= oldLength && chosen.oldPos - k >= newLength) {
          return components(chosen.last, oldTokens, newTokens);
        }
      }
      paths[offset + k] = chosen;
    }
  }
  return [];
}
