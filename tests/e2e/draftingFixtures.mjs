// What drafting tests in the window share: a two-section template whose
// second section reads the first, the replies of the drafting protocol, and
// the words by which the fake tells each drafting request apart.

// Two sections, the second drafted after the first and reading it.
export const TWO_SECTIONS = [
  "<!-- korvel-template: 1 -->",
  "",
  "Write for a product review meeting.",
  "",
  "# Pilot memo",
  "",
  '<!-- korvel-section: {"id":"s1"} -->',
  "",
  "Write a two-sentence introduction naming the form being piloted.",
  "",
  "## Owner and timing",
  "",
  '<!-- korvel-section: {"id":"s2","after":["s1"]} -->',
  "",
  "Name the accountable owner.",
  "",
].join("\n");

export const section = (id, body, extra = {}) =>
  JSON.stringify({ protocolVersion: 1, sectionId: id, outcome: "complete", bodyMarkdown: body, questions: [], evidenceIds: [], ...extra });
export const lead = (id) => `This step writes the body of section ${id}.`;
export const PASS_LEAD = "every section has now been drafted. Check the draft for consistency.";
export const REVISION_LEAD = "The user asked for section s1 of this document to be revised.";
