import { onceEach } from "./onceEach";

// The Markdown parser's list reader makes six patterns anew for every item,
// from the item's content column alone; a document of long lists spent a good
// part of its reading compiling them. These rules make each pattern once per
// column. The patterns are neither global nor sticky, so one object serves
// every item.

const FACTORIES = ["nextBulletRegex", "hrRegex", "fencesBeginRegex", "headingBeginRegex", "htmlBeginRegex", "blockquoteBeginRegex"] as const;

type Other = Record<string, unknown>;

/** The parser's other rules with each item pattern made once per content column. */
export const itemPatternsOnce = onceEach((other: Other): Other => {
  const once = { ...other };
  for (const name of FACTORIES) {
    const make = other[name];
    if (typeof make !== "function") continue;
    const byColumn = new Map<number, RegExp>();
    once[name] = (column: number) => {
      let pattern = byColumn.get(column);
      if (!pattern) byColumn.set(column, (pattern = (make as (column: number) => RegExp)(column)));
      return pattern;
    };
  }
  return once;
});
