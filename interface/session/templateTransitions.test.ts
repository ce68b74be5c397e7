import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createReviewController } from "../review/reviewController";
import { DRAFT_TEMPLATE_ID } from "./builtins";
import { createFileLayer } from "./fileLayer";
import { sessionControllerOf, sessionFileLayer } from "./SessionFrame";
import {
  DRAFTING_UNAVAILABLE, NO_HEADINGS, type TemplateDrafting, type TemplatePlan,
} from "./templateTransitions";
import { TestHost } from "./testHost";
import { deriveTemplate } from "../templates/deriveTemplate";
import { writeDocumentFile } from "../formats/mdannFile";
import { authoringTemplateState } from "../formats/templateRecord";
import { ALREADY_TEMPLATE, UNSUPPORTED_SOURCE, bytesToBase64 } from "../formats/office";
import { HEADING_STYLES, para, wordPackage } from "../formats/office/testPackages";
import { officeConverters } from "./officeConverters";
import { noOfficeFormats, type OfficeFormats } from "./officeFormats";

// Drafting itself belongs to the agent's subsystem: here it is a small stand-in
// that records a generated record and gives one heading per section.
const drafting: TemplateDrafting = {
  newGeneratedTemplateState: (snapshot, inputs) => ({
    stateVersion: 1, kind: "generated", instanceId: `instance-${inputs.brief}`,
    pinned: { syntaxVersion: 1, source: snapshot.text, sourceHash: snapshot.contentHash!, contract: snapshot.contract! },
    brief: inputs.brief, evidence: [], search: false, phase: "staging", run: null, sections: [], questions: [], nextOrdinal: 1, revisions: [],
  }),
  templateSkeleton: (contract) => ({
    type: "doc",
    content: contract.sections.map((section) => ({ type: "heading", attrs: { level: section.level }, content: [{ type: "text", text: section.titleText }] })),
  }),
  deriveTemplateFromDocument: deriveTemplate,
};

const MEMO = "<!-- korvel-template: 1 -->\n\n# Pilot memo\n\nWrite the memo.\n\n## Evidence\n\nSummarize the notes.\n";
const inputs = (brief = "b") => ({ brief, evidence: [], search: false });

const cleanups: (() => void)[] = [];
beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  vi.useRealTimers();
});

function setup(port: TemplateDrafting | null = drafting, office: OfficeFormats = noOfficeFormats) {
  const host = new TestHost();
  const files = createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true });
  const review = createReviewController({ fileLayer: sessionFileLayer({ files, office, invoke: host.invoke, inHost: () => true, drafting: port ?? undefined }) });
  const documents = sessionControllerOf(review.session);
  const stop = documents.activate();
  cleanups.push(() => (stop(), review.destroy()));
  const type = (text: string) => review.editor.chain().focus("end").insertContent(text).run();
  const view = () => documents.getSnapshot();
  const park = async () => {
    host.disk.set("/t/Memo.mdannt", MEMO);
    host.dialogs.push("/t/Memo.mdannt");
    await documents.open();
    return view().pendingTemplate!.id;
  };
  return { host, review, documents, session: review.session, type, view, park, text: () => review.editor.state.doc.textContent };
}

describe("drafting from a template", () => {
  it("asks before replacing unsaved work; Cancel answers cancelled and keeps the document", async () => {
    const { documents, type, view, park, text } = setup();
    await documents.newDocument();
    type("My notes");
    const viewId = await park();
    const answer = documents.draftFromPendingTemplate(viewId, inputs());
    await vi.waitFor(() => expect(view().pendingOpen).toBe(DRAFT_TEMPLATE_ID));
    expect(view().draftGuardSubject).toBe("document");
    documents.cancelOpen();
    expect(await answer).toEqual({ ok: false, reason: "cancelled" });
    expect(text()).toBe("My notes");
  });

  it("Discard drafts into an unsaved document named by the template's title, with a live handle", async () => {
    const { documents, type, view, park, session, host } = setup();
    await documents.newDocument();
    type("Throwaway");
    const viewId = await park();
    const answer = documents.draftFromPendingTemplate(viewId, inputs("go"));
    await vi.waitFor(() => expect(view().pendingOpen).toBe(DRAFT_TEMPLATE_ID));
    await documents.confirmOpen("discard");
    const outcome = await answer;
    expect(outcome).toMatchObject({ ok: true, handle: { instanceId: "instance-go" } });
    expect(outcome.ok && outcome.handle!.isLive()).toBe(true);
    expect(view()).toMatchObject({ path: null, dirty: true, displayName: "Pilot memo", templateKind: "generated", pendingTemplate: null });
    expect(documents.resumeTemplateRun()?.isLive()).toBe(true);
    // The drafted document is checkpointed at once: a crash now keeps it.
    expect(host.recovery.get(session.read().id)?.displayName).toBe("Pilot memo");
  });

  it("keeps private in the draft what the document open until then kept private, whose text may serve as evidence", async () => {
    const { documents, view, park, session, host } = setup();
    const doc = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Ask Zorblat." }] }] };
    host.disk.set("/t/Notes.mdann", writeDocumentFile({ version: 3, doc, markdown: "", comments: [], history: [], privacy: { manual: [{ value: "Zorblat" }] } }));
    host.dialogs.push("/t/Notes.mdann");
    await documents.open();
    expect(session.read().privacyTerms).toEqual([{ value: "Zorblat" }]);
    const viewId = await park();
    const answer = documents.draftFromPendingTemplate(viewId, inputs("go"));
    if (view().pendingOpen === DRAFT_TEMPLATE_ID) await documents.confirmOpen("discard");
    expect(await answer).toMatchObject({ ok: true });
    expect(view()).toMatchObject({ templateKind: "generated" });
    expect(session.read().privacyTerms).toEqual([{ value: "Zorblat" }]);
  });

  it("another open while a drafting waits cancels it; inputs over a limit are refused up front", async () => {
    const { documents, type, view, park } = setup();
    await documents.newDocument();
    type("Busy");
    const viewId = await park();
    expect(await documents.draftFromPendingTemplate(viewId, inputs("x".repeat(20_001)))).toEqual({
      ok: false, reason: "invalid", message: "The request is longer than 20,000 characters.",
    });
    const answer = documents.draftFromPendingTemplate(viewId, inputs());
    await vi.waitFor(() => expect(view().pendingOpen).toBe(DRAFT_TEMPLATE_ID));
    expect(await documents.draftFromPendingTemplate(viewId, inputs())).toEqual({ ok: false, reason: "busy" });
    documents.cancelOpen();
    await answer;
    const second = documents.draftFromPendingTemplate(viewId, inputs());
    await vi.waitFor(() => expect(view().pendingOpen).toBe(DRAFT_TEMPLATE_ID));
    documents.cancelOpen();
    await documents.trySample();
    expect(await second).toEqual({ ok: false, reason: "cancelled" });
  });

  it("a live template edited before the swap is stale; without drafting in the build the answer says so", async () => {
    const { documents, type, view, session } = setup();
    await documents.newTemplate();
    type(" More.");
    const answer = documents.transitionTemplateToDraft(session.read().id, session.mutationRef, inputs());
    await vi.waitFor(() => expect(view().pendingOpen).toBe(DRAFT_TEMPLATE_ID));
    expect(view().draftGuardSubject).toBe("template");
    type(" Edited again.");
    await documents.confirmOpen("discard");
    expect(await answer).toEqual({ ok: false, reason: "stale" });
    expect(view().templateKind).toBe("authoring");

    const bare = setup(null);
    await bare.documents.newTemplate();
    const refused = await bare.documents.transitionTemplateToDraft(bare.session.read().id, bare.session.mutationRef, inputs());
    expect(refused).toEqual({ ok: false, reason: "invalid", message: DRAFTING_UNAVAILABLE });
    expect(bare.view().templateKind).toBe("authoring");
  });
});

describe("template export", () => {
  it("writes the opened file's own text until the template is edited, then the editor's template text", async () => {
    const { documents, host, type, view } = setup();
    const viewId = await (async () => {
      host.disk.set("/t/Memo.mdannt", MEMO.replace("# Pilot memo", "#   Pilot memo"));
      host.dialogs.push("/t/Memo.mdannt");
      await documents.open();
      return view().pendingTemplate!.id;
    })();
    await documents.editPendingTemplate(viewId);
    expect(view()).toMatchObject({ templateKind: "authoring", path: null });
    host.dialogs.push("/out/Memo.mdannt", "/out/Memo 2.mdannt");
    await documents.exportTemplate();
    expect(host.disk.get("/out/Memo.mdannt")).toBe(host.disk.get("/t/Memo.mdannt"));
    type(" Keep it short.");
    await documents.exportTemplate();
    const written = host.disk.get("/out/Memo 2.mdannt")!;
    expect(written).toContain("# Pilot memo");
    expect(written).toContain("Keep it short.");
  });
});

describe("a template from a document", () => {
  it("refuses a document without headings and opens the derived template unsaved", async () => {
    const { documents, type, view, review } = setup();
    await documents.newDocument();
    type("No headings here");
    const flat = documents.planTemplateFromDocument()!;
    expect(await documents.createTemplateFromDocument(flat, "outline")).toEqual({ ok: false, reason: "invalid", message: NO_HEADINGS });
    review.editor.commands.setContent("# Plan\n\nText", { contentType: "markdown" });
    const plan = documents.planTemplateFromDocument() as TemplatePlan;
    const answer = documents.createTemplateFromDocument(plan, "outline");
    await vi.waitFor(() => expect(view().pendingOpen).not.toBeNull());
    await documents.confirmOpen("discard");
    expect(await answer).toEqual({ ok: true });
    expect(view()).toMatchObject({ displayName: "Untitled template", templateKind: "authoring", dirty: true, path: null });
    expect(documents.planTemplateFromDocument()).toBeNull();
  });
});


describe("a template from a file", () => {
  const authoring = writeDocumentFile({
    version: 3, markdown: "# Memo", history: [], doc: { type: "doc", content: [{ type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Memo" }] }] }, comments: [],
    template: authoringTemplateState("a1") as never,
  });

  it.each<[string, string | undefined, string | { fail: string } | null, string | null]>([
    ["a text file is refused before it is read", "notes", "/d/notes.txt", UNSUPPORTED_SOURCE],
    ["a template file", "t", "/d/Memo.mdannt", ALREADY_TEMPLATE],
    ["a Korvel file holding a template being written", authoring, "/d/Memo.mdann", ALREADY_TEMPLATE],
    ["a Korvel file that does not read", "{ not json", "/d/Broken.mdann", "Couldn't make a template from Broken.mdann: "],
    ["a failing dialog", undefined, { fail: "no portal" }, "Couldn't choose a file: no portal"],
    ["a closed dialog", undefined, null, null],
  ])("%s", async (_name, contents, chosen, message) => {
    const { host, documents, view } = setup();
    await documents.newDocument();
    if (typeof chosen === "string" && contents !== undefined) host.disk.set(chosen, contents);
    host.dialogs.push(chosen);
    const answer = await documents.planTemplateFromFile("banner");
    if (message === null) return expect(answer).toBeNull();
    expect(answer).toMatchObject({ ok: false });
    expect((answer as { message: string }).message.startsWith(message)).toBe(true);
    expect(view().error).toBe((answer as { message: string }).message);
    if (chosen === "/d/notes.txt") expect(host.callsOf("read_granted")).toEqual([]);
  });

  it("shows a refusal only in the dialog when asked from it", async () => {
    const { host, documents, view } = setup();
    await documents.newDocument();
    host.dialogs.push("/d/notes.txt");
    expect(await documents.planTemplateFromFile("dialog")).toEqual({ ok: false, message: UNSUPPORTED_SOURCE });
    expect(view().error).toBeNull();
  });

  it("marks a Korvel file's private terms before deriving, and leaves the file and the open document alone", async () => {
    const { host, documents, type, text } = setup();
    await documents.newDocument();
    type("My own work");
    const file = writeDocumentFile({
      version: 3,
      markdown: "# Plan",
      history: [],
      doc: {
        type: "doc",
        content: [
          { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Plan" }] },
          { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Budget for Jane Doe" }] },
          { type: "paragraph", content: [{ type: "text", text: "Jane Doe pays." }] },
        ],
      },
      comments: [],
      privacy: { manual: [{ value: "Jane Doe" }, { value: "Jane Doe", kind: "PERSON" }] },
    });
    host.disk.set("/d/Plan.mdann", file);
    host.dialogs.push("/d/Plan.mdann");
    const answer = await documents.planTemplateFromFile();
    expect(answer).toMatchObject({ ok: true, plan: { from: "file", documentName: "Plan.mdann", derived: { ok: true, redactedHeadings: 1 } } });
    const { plan } = answer as Extract<typeof answer, { ok: true }>;
    if (!plan.derived.ok) throw new Error("no headings");
    expect(plan.derived.variants.guidance.outline!.map((entry) => entry.titleText)).toEqual(["Document title", "Budget for …"]);
    expect(plan.derived.variants.guidance.source).not.toContain("Jane");
    expect(host.disk.get("/d/Plan.mdann")).toBe(file);
    expect(text()).toBe("My own work");
  });

  it("reads a Word file into a template that opens unsaved, the file unchanged", async () => {
    const { host, documents, view, review } = setup(drafting, officeConverters);
    await documents.newDocument();
    const word = bytesToBase64(wordPackage({
      styles: HEADING_STYLES,
      body: para("Northwind launch plan", '<w:pStyle w:val="Heading1"/>') + para("We launch in spring with three teams.") +
        para("Risks", '<w:pStyle w:val="Heading2"/>') + para("Supply is tight."),
    }));
    host.disk.set("/d/Launch.docx", word);
    host.dialogs.push("/d/Launch.docx");
    const answer = await documents.planTemplateFromFile();
    if (!answer?.ok) throw new Error(`no plan: ${JSON.stringify(answer)}`);
    expect(answer.plan.documentName).toBe("Launch.docx");
    expect(await documents.createTemplateFromDocument(answer.plan, "guidance")).toEqual({ ok: true });
    expect(view()).toMatchObject({ displayName: "Untitled template", templateKind: "authoring", dirty: true, path: null });
    const headings: string[] = [];
    review.editor.state.doc.forEach((node) => void (node.type.name === "heading" && headings.push(node.textContent)));
    expect(headings).toEqual(["Document title", "Risks"]);
    expect(review.editor.state.doc.textContent).toContain("Write one short paragraph.");
    expect(host.disk.get("/d/Launch.docx")).toBe(word);
  });
});
