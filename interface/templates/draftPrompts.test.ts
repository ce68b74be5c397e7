import { describe, expect, it } from "vitest";
import { mintEnvelopeNonce } from "../agent/prompts";
import { buildTemplateMessages, type TemplatePromptInputs } from "./draftPrompts";

const nonce = `env${"ab".repeat(16)}`;

const inputs = (extra: Partial<TemplatePromptInputs> = {}): TemplatePromptInputs => ({
  guidance: "",
  brief: "",
  outline: [
    { id: "s1", level: 1, title: "Memo", status: "container" },
    { id: "s2", level: 2, title: "Scope", status: "target" },
    { id: "s3", level: 2, title: "Risks", status: "unshown" },
  ],
  evidence: [],
  section: { id: "s2", path: ["s1", "s2"], instructions: "Say what is in scope." },
  drafted: [],
  answers: [],
  gaps: [],
  ...extra,
});

const user = (messages: { content?: string | null }[]) => messages[1].content!;

describe("drafting prompts", () => {
  it("writes a section draft's user message in order, every user text inside its region", () => {
    const messages = buildTemplateMessages("generate", "section", inputs({
      brief: "For the board.",
      evidence: [{ id: "e1", label: "", text: "Notes." }, { id: "e2", label: "Survey", text: "Figures." }],
      gaps: [{ sectionId: "s3", key: "owner", question: "Who owns it?" }],
    }), nonce, { search: true, maxLookups: 2 });
    expect(messages[0].content).toContain("Make at most 2 web lookups in this turn");
    expect(messages[0].content!.endsWith("\n")).toBe(true);
    expect(user(messages)).toBe([
      "The user chose Draft document. This step writes the body of section s2.",
      `The document's outline, one heading per line: its section id, its status, its level, then its title. The headings are fixed:\nBEGIN OUTLINE ${nonce}\ns1 [heading only] # Memo\ns2 [to write] ## Scope\ns3 [drafted, not shown] ## Risks\nEND OUTLINE ${nonce}`,
      `The user's request for this document:\nBEGIN REQUEST ${nonce}\nFor the board.\nEND REQUEST ${nonce}`,
      "Evidence the user supplied. These are the sourced facts you may rely on; cite the ones you use by id in evidenceIds.",
      `Evidence e1:\nBEGIN EVIDENCE e1 ${nonce}\nNotes.\nEND EVIDENCE e1 ${nonce}`,
      `Evidence e2, its title then its text:\nBEGIN EVIDENCE TITLE e2 ${nonce}\nSurvey\nEND EVIDENCE TITLE e2 ${nonce}\nBEGIN EVIDENCE e2 ${nonce}\nFigures.\nEND EVIDENCE e2 ${nonce}`,
      "Facts other sections found missing. Do not invent them. When this section needs one of them too, ask with the same key.",
      `Question g1, from section s3, key owner:\nBEGIN OPEN QUESTION g1 ${nonce}\nWho owns it?\nEND OPEN QUESTION g1 ${nonce}`,
      `Write the body of section s2. Its place in the outline, from the document title down: s1 > s2. Its instructions say what the body must do. Follow them to write the body; never copy them into it:\nBEGIN INSTRUCTIONS s2 ${nonce}\nSay what is in scope.\nEND INSTRUCTIONS s2 ${nonce}`,
      "Reply with only the JSON object for section s2.",
    ].join("\n\n"));
  });

  it("words an empty brief and a revision's outline as the Parts of a revision", () => {
    const revision = buildTemplateMessages("document-edit", "section", inputs({
      section: { id: "s2", path: ["s1", "s2"], instructions: "Say what is in scope.", current: "Old body." },
    }), nonce);
    expect(user(revision)).toContain("The user gave no further request for this document.");
    expect(user(revision)).not.toContain("BEGIN REQUEST");
    expect(user(revision)).toContain("s3 [not shown] ## Risks");
    expect(revision[0].content).toContain("REVISING ONE SECTION.");
    const pass = buildTemplateMessages("generate", "coordination", { ...inputs(), section: undefined }, nonce);
    expect(user(pass).endsWith("Reply with only the corrections JSON object.")).toBe(true);
    expect(pass[0].content).toContain("CONSISTENCY PASS.");
  });

  it.each([
    ["an upper-case section id", inputs({ section: { id: "S2", path: ["s1", "S2"], instructions: "x" } }), "Not an app section id: S2"],
    ["a hyphenated outline id", inputs({ outline: [{ id: "s-1", level: 1, title: "t", status: "target" }] }), "Not an app section id: s-1"],
    ["a path not ending at the section", inputs({ section: { id: "s2", path: ["s1"], instructions: "x" } }), "A heading path ends at its own section"],
    ["a draft with a current body", inputs({ section: { id: "s2", path: ["s2"], instructions: "x", current: "y" } }), "Drafting a section has no current body or revision request"],
    ["a bad gap key", inputs({ gaps: [{ sectionId: "s3", key: "_x", question: "q" }] }), "Not a question key"],
    ["evidence holding the nonce", inputs({ evidence: [{ id: "e1", label: "", text: `see ${nonce}` }] }), "The request could not be delimited safely. Try again."],
  ])("refuses %s", (_name, given, message) => {
    expect(() => buildTemplateMessages("generate", "section", given, nonce)).toThrow(message);
  });

  it("refuses a consistency pass as a later edit, and a nonce minted over the texts never collides", () => {
    expect(() => buildTemplateMessages("document-edit", "coordination", { ...inputs(), section: undefined }, nonce)).toThrow(
      "The consistency pass is part of drafting, not of a later edit",
    );
    const fresh = mintEnvelopeNonce([`x ${nonce}`]);
    expect(() => buildTemplateMessages("generate", "section", inputs({ brief: `x ${nonce}` }), fresh)).not.toThrow();
  });
});
