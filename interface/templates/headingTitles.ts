import type { JSONContent } from "@tiptap/core";

// A heading of a document, made fit to stand in a template that others will
// use: private text and addresses leave it, its spacing is plain, and only the
// emphasis marks stay. Whether a cleaned title names nothing specific decides
// whether the template keeps it.

export interface HeadingTitle {
  /** Inline runs with only bold, italic, strike and code marks. */
  content: JSONContent[];
  text: string;
  redacted: boolean;
  shortened: boolean;
  stripped: boolean;
}

const KEPT_MARKS = new Set(["bold", "italic", "strike", "code"]);
const TITLE_LIMIT = 200;
const ELLIPSIS = "…";
const WHITESPACE_RUN = /[\s\u00a0]+/gu;

interface Run {
  text: string;
  marks: JSONContent["marks"];
  /** The "…" standing for the heading's private text: never merged or searched. */
  redaction?: true;
}

const isPrivate = (node: JSONContent) => (node.marks ?? []).some((mark) => mark.type === "private");

const keptMarks = (node: JSONContent) => {
  const marks = (node.marks ?? []).filter((mark) => KEPT_MARKS.has(mark.type)).map((mark) => ({ type: mark.type }));
  return marks.length > 0 ? marks : undefined;
};

// Templates are made to be shared: no character of any private run may stay.
// The first private run becomes one "…", every later one goes.
function runsOf(heading: JSONContent): { runs: Run[]; redacted: boolean } {
  const runs: Run[] = [];
  let redacted = false;
  for (const node of heading.content ?? []) {
    if (node.type === "hardBreak") runs.push({ text: " ", marks: undefined });
    else if (node.type !== "text" || !node.text) continue;
    else if (isPrivate(node)) {
      if (!redacted) runs.push({ text: ELLIPSIS, marks: undefined, redaction: true });
      redacted = true;
    } else runs.push({ text: node.text, marks: keptMarks(node) });
  }
  return { runs, redacted };
}

/** Whitespace runs as one space, also where two runs meet. */
function collapseSpaces(runs: Run[]): Run[] {
  let lastWasSpace = false;
  return runs.map((run) => {
    if (run.redaction) {
      lastWasSpace = false;
      return run;
    }
    let text = run.text.replace(WHITESPACE_RUN, " ");
    if (lastWasSpace && text.startsWith(" ")) text = text.slice(1);
    if (text !== "") lastWasSpace = text.endsWith(" ");
    return { ...run, text };
  });
}

const SCHEME_ADDRESS = /(?:[A-Za-z][A-Za-z0-9+.-]*:\/\/|\bwww\.|\bmailto:)\S*/giu;
const MAIL_ADDRESS = /[^\s@()<>[\]]+@[^\s@()<>[\]]+\.[A-Za-z]{2,}/gu;

/** The ranges of the addresses in the text, each with one space beside it. */
function addressRanges(text: string): [number, number][] {
  const found: [number, number][] = [];
  for (const pattern of [SCHEME_ADDRESS, MAIL_ADDRESS]) {
    for (const match of text.matchAll(pattern)) found.push([match.index, match.index + match[0].length]);
  }
  found.sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const range of found) {
    const last = merged[merged.length - 1];
    if (last && range[0] <= last[1]) last[1] = Math.max(last[1], range[1]);
    else merged.push([...range]);
  }
  for (const range of merged) {
    if (text[range[1]] === " ") range[1] += 1;
    else if (range[0] > 0 && text[range[0] - 1] === " ") range[0] -= 1;
  }
  return merged;
}

function cutAddresses(runs: Run[]): { runs: Run[]; stripped: boolean } {
  const text = runs.map((run) => run.text).join("");
  const ranges = addressRanges(text);
  if (ranges.length === 0) return { runs, stripped: false };
  const inAddress = (at: number) => ranges.some(([from, to]) => at >= from && at < to);
  let at = 0;
  const kept = runs.map((run) => {
    const start = at;
    at += run.text.length;
    if (run.redaction && inAddress(start)) return { ...run, text: "" };
    if (run.redaction) return run;
    let out = "";
    for (let i = 0; i < run.text.length; i++) if (!inAddress(start + i)) out += run.text[i];
    return { ...run, text: out };
  });
  return { runs: kept, stripped: true };
}

function trimEnds(runs: Run[]): Run[] {
  const kept = runs.filter((run) => run.text !== "");
  const firstPlain = kept.findIndex((run) => run.text.trim() !== "");
  if (firstPlain < 0) return [];
  let lastPlain = kept.length - 1;
  while (kept[lastPlain]!.text.trim() === "") lastPlain--;
  const trimmed = kept.slice(firstPlain, lastPlain + 1).map((run) => ({ ...run }));
  trimmed[0]!.text = trimmed[0]!.text.trimStart();
  trimmed[trimmed.length - 1]!.text = trimmed[trimmed.length - 1]!.text.trimEnd();
  return trimmed;
}

/** The runs cut to their first `limit` code points, trailing space trimmed, then "…". */
function shorten(runs: Run[], limit: number): Run[] {
  const out: Run[] = [];
  let left = limit;
  for (const run of runs) {
    if (left === 0) break;
    const points = [...run.text];
    out.push({ ...run, text: points.slice(0, left).join("") });
    left -= Math.min(left, points.length);
  }
  while (out.length > 0) {
    const last = out[out.length - 1]!;
    last.text = last.text.trimEnd();
    if (last.text !== "") break;
    out.pop();
  }
  out.push({ text: ELLIPSIS, marks: undefined });
  return out;
}

const textNode = (run: Run): JSONContent => (run.marks ? { type: "text", text: run.text, marks: run.marks } : { type: "text", text: run.text });

/** A heading's title as a template keeps it. */
export function cleanHeadingTitle(heading: JSONContent): HeadingTitle {
  const { runs: raw, redacted } = runsOf(heading);
  const { runs: addressFree, stripped } = cutAddresses(collapseSpaces(raw));
  let runs = trimEnds(collapseSpaces(addressFree));
  if (runs.length === 0) runs = [{ text: "Untitled section", marks: undefined }];
  const length = runs.reduce((sum, run) => sum + [...run.text].length, 0);
  const shortened = length > TITLE_LIMIT;
  if (shortened) runs = shorten(runs, TITLE_LIMIT);
  const content = runs.map(textNode);
  return { content, text: runs.map((run) => run.text).join(""), redacted, shortened, stripped };
}

// The section names a template may keep as they are; "scope" is listed twice
// in the list this came from and counted once here.
const GENERIC_WORDS = new Set(
  (
    "a an the and or of for to in on at by with from into about over under per vs versus our your their its this that these those " +
    "we you they it what how why who when where which is are be not no all any each other more abstract summary executive overview " +
    "introduction intro background context purpose scope objective objectives goal goals aim aims problem problems statement " +
    "opportunity opportunities approach method methods methodology process processes plan plans planning proposal proposed solution " +
    "solutions design requirements requirement assumptions constraints dependencies risk risks issue issues challenge challenges " +
    "concern concerns mitigation mitigations blocker blockers finding findings result results outcome outcomes impact impacts analysis " +
    "discussion evaluation assessment review observations observation insight insights lesson lessons learned highlight highlights key " +
    "main next step steps action actions item items recommendation recommendations decision decisions conclusion conclusions appendix " +
    "appendices reference references resources glossary notes note faq questions question answers open timeline timelines schedule " +
    "milestone milestones roadmap phase phases budget cost costs pricing financial financials funding resourcing staffing team teams " +
    "role roles responsibilities owner owners stakeholders stakeholder contact contacts status update updates progress metric metrics " +
    "kpi kpis measure measures success criteria data evidence sources source details detail general additional further current future " +
    "past previous recent new final draft agenda attendees minutes participants feedback comments support implementation rollout " +
    "deployment launch testing quality security privacy compliance legal terms conditions policy policies procedure procedures " +
    "guidelines guidance training communication communications marketing sales customer customers user users product products service " +
    "services market competition competitive landscape strategy strategic vision mission values priorities priority initiatives " +
    "initiative project projects program programme performance operations operational week weekly month monthly quarter quarterly year " +
    "yearly annual period report went well wrong better improve improvements improvement change changes acknowledgements " +
    "acknowledgments contents table limitations materials scope out today tomorrow yesterday overall short long term"
  ).split(" "),
);

const LEADING_NUMBERING = /^(?:\d+(?:\.\d+)+\.?|\d+[.)]|[ivx]{1,5}[.)]|[a-z][.)])\s+/iu;
const APOSTROPHES = /['\u2018\u2019]/gu;
const WORD_BREAKS = /[\s\p{P}\p{S}]+/u;

/** Whether a title is a standard section name: every word from the generic list, no digit. */
export function isGenericTitle(title: string): boolean {
  const unnumbered = title.replace(LEADING_NUMBERING, "");
  if (/\p{Nd}/u.test(unnumbered)) return false;
  const words = unnumbered.toLowerCase().replaceAll("&", " and ").replace(APOSTROPHES, "").split(WORD_BREAKS).filter((word) => word !== "");
  return words.length > 0 && words.every((word) => GENERIC_WORDS.has(word));
}
