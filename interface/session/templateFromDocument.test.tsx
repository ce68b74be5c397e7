import type { JSONContent } from "@tiptap/core";
import { readFileSync } from "node:fs";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { parseMarkdownDocument } from "../editor/markdown";
import { deriveTemplate } from "../templates/deriveTemplate";
import { TemplateFromDocumentDialog } from "./TemplateFromDocumentDialog";
import { TemplateFromDocumentFlow, thisDocumentRefusal, type TemplateFlowPort, type TemplateFlowState } from "./templateFromDocument";
import type { TemplateFilePlan, TemplatePlan, TransitionOutcome } from "./templateTransitions";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const unmounts: (() => void)[] = [];
afterEach(() => unmounts.splice(0).forEach((unmount) => unmount()));

const planOf = (doc: JSONContent, from: "document" | "file" = "document"): TemplatePlan => ({
  from, documentName: from === "file" ? "Launch.docx" : "Plan", sessionId: "s1", revision: 1, derived: deriveTemplate(doc),
});

function show(state: TemplateFlowState) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  unmounts.push(() => act(() => root.unmount()));
  const calls: string[] = [];
  const render = (next: TemplateFlowState) =>
    act(() =>
      root.render(
        <TemplateFromDocumentDialog
          state={next}
          actions={{ modeChange: (mode) => calls.push(mode), create: () => calls.push("create"), startAgain: () => calls.push("again"), cancel: () => calls.push("cancel") }}
        />,
      ),
    );
  render(state);
  const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]')!;
  const buttons = () => [...dialog().querySelectorAll("button")].map((button) => button.textContent);
  return { dialog, buttons, calls, render };
}

describe("the template-from-document dialog", () => {
  const source: JSONContent = {
    type: "doc",
    content: [
      { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Northwind 2025 launch" }] },
      { type: "paragraph", content: [{ type: "text", text: "We launch in spring." }] },
      { type: "heading", attrs: { level: 3 }, content: [{ type: "text", text: "Budget for " }, { type: "text", text: "Jane", marks: [{ type: "private" }] }] },
      { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Berlin hiring" }] },
      { type: "paragraph", content: [{ type: "text", text: "Hire two people." }] },
    ],
  };

  it("previews the chosen variant with what is kept and what is not", () => {
    const plan = planOf(source);
    const { dialog, buttons, calls, render } = show({ plan, mode: "guidance", error: null, busy: false });
    const text = dialog().textContent!;
    expect(dialog().getAttribute("aria-label")).toBe("Template from this document");
    expect(text).toContain("Keeps this document's 3 headings and replaces the text under them with instructions for drafting.");
    expect(text).toContain("Your document is not changed and not saved over");
    const outline = [...dialog().querySelectorAll(".template-outline-entry")].map((entry) => entry.textContent);
    expect(outline).toEqual(["H1Document titleHas instructions", "H2Budget for …Heading only", "H2Section 2 titleHas instructions"]);
    expect(text).toContain("“Section 2 title” — 2 headings were replaced.");
    expect(text).toContain("Text marked private — 1 heading has a “…” where it was removed.");
    expect(text).toContain("1 heading was moved to another level so the template has a single title and no gaps in its outline.");
    expect(dialog().querySelector("pre")!.textContent).toContain("Write one short paragraph.");
    expect(buttons()).toEqual(["Cancel", "Start again", "Create template"]);
    act(() => dialog().querySelector<HTMLInputElement>('input[value="outline"]')!.click());
    expect(calls).toEqual(["outline"]);
    render({ plan, mode: "outline", error: "The document changed.", busy: true });
    expect(dialog().querySelector("pre")!.textContent).toContain("Write this section from the request and the supplied evidence.");
    expect(dialog().querySelector('[role="alert"]')!.textContent).toBe("The document changed.");
    expect(dialog().querySelector<HTMLButtonElement>(".button.primary")!.disabled).toBe(true);
  });

  it("fits the window: the preview scrolls inside the dialog and the buttons stay outside it", () => {
    // The page's own sheets, the account one included: it places every scrim lower down the window.
    const sheets = ["interface/assets/style.css", "interface/account/account.css"].map((path) => {
      const style = document.createElement("style");
      style.textContent = readFileSync(path, "utf8");
      document.head.append(style);
      return style;
    });
    unmounts.push(() => sheets.forEach((style) => style.remove()));
    const { dialog } = show({ plan: planOf(source), mode: "guidance", error: null, busy: false });
    const body = dialog().querySelector<HTMLElement>(".modal-body")!;
    const actions = dialog().querySelector<HTMLElement>(".modal-actions")!;
    expect([...dialog().children].map((child) => child.className)).toEqual(["modal-title", "modal-body", "button-row modal-actions"]);
    expect(body.textContent).toContain("What is not copied");
    expect(body.contains(actions)).toBe(false);
    const box = getComputedStyle(dialog());
    expect([box.display, box.flexDirection, box.overflow]).toEqual(["flex", "column", "hidden"]);
    // Bounded by the scrim's box, not by the window's height: the scrim's padding is inside it.
    expect(box.maxHeight).toMatch(/^calc\(100% - \d+px\)$/);
    // The bound holds the dialog's padding and border too.
    expect(box.boxSizing).toBe("border-box");
    expect(getComputedStyle(body).overflowY).toBe("auto");
    expect(getComputedStyle(body).minHeight).toMatch(/^0(px)?$/);
    expect(getComputedStyle(actions).flexShrink).toBe("0");
  });

  it("lists the problems of a variant that does not compile in place of its outline", () => {
    const markdown = ["# Plan", ...Array.from({ length: 70 }, () => "## Risks\n\nA few words here.")].join("\n\n");
    const { dialog } = show({ plan: planOf(parseMarkdownDocument(markdown)), mode: "guidance", error: null, busy: false });
    expect(dialog().textContent).toContain("The derived template does not parse, so it has no outline to show. Its problems are listed below.");
    expect(dialog().querySelector(".template-problems-summary")!.textContent).toMatch(/^This template has 1 error\. It can be edited and saved, but not drafted until the errors are fixed\.$/);
    expect(dialog().querySelector<HTMLButtonElement>(".button.primary")!.title).toBe(
      "The template can still be created and edited; it cannot draft a document until its problems are fixed",
    );
  });

  it("says a file without headings has no structure, offering another file", () => {
    const { dialog, buttons } = show({ plan: planOf(parseMarkdownDocument("Only text."), "file"), mode: "guidance", error: null, busy: false });
    expect(dialog().getAttribute("aria-label")).toBe("Template from another document");
    expect(dialog().textContent).toContain("This file has no headings, so there is no structure to turn into a template.");
    expect(buttons()).toEqual(["Choose another file…", "Close"]);
  });
});

describe("the template-from-document flow", () => {
  const plan = planOf(parseMarkdownDocument("# Plan\n\nText"));
  const port = (outcome: TransitionOutcome, file: TemplateFilePlan = null): TemplateFlowPort & { created: string[] } => {
    const created: string[] = [];
    return {
      created,
      planTemplateFromDocument: () => plan,
      planTemplateFromFile: async () => file,
      createTemplateFromDocument: async (_plan, mode) => (created.push(mode), outcome),
    };
  };

  it.each<[string, TransitionOutcome, string | null | "closed"]>([
    ["opens the template and closes", { ok: true }, "closed"],
    ["a cancelled save question keeps the dialog without an error", { ok: false, reason: "cancelled" }, null],
    ["a changed document asks to start again", { ok: false, reason: "stale" }, "The document changed after it was read, so this template no longer matches it. Start again to read it again."],
    ["a refusal's own message", { ok: false, reason: "invalid", message: "Nope." }, "Nope."],
  ])("%s", async (_name, outcome, expected) => {
    const ports = port(outcome);
    const flow = new TemplateFromDocumentFlow(ports);
    flow.fromThisDocument();
    flow.setMode("outline");
    await flow.create();
    expect(ports.created).toEqual(["outline"]);
    if (expected === "closed") return expect(flow.snapshot()).toBeNull();
    expect(flow.snapshot()).toMatchObject({ busy: false, error: expected, mode: "outline" });
  });

  it("keeps the file's plan when another file is refused, and a closed file dialog changes nothing", async () => {
    const filePlan = { ...plan, from: "file" as const };
    const answers: TemplateFilePlan[] = [{ ok: true, plan: filePlan }, null, { ok: false, message: "That file is already a template." }];
    const flow = new TemplateFromDocumentFlow({ ...port({ ok: true }), planTemplateFromFile: async () => answers.shift()! });
    await flow.fromAnotherDocument();
    await flow.startAgain();
    expect(flow.snapshot()).toEqual({ plan: filePlan, mode: "guidance", error: null, busy: false });
    await flow.startAgain();
    expect(flow.snapshot()).toEqual({ plan: filePlan, mode: "guidance", error: "That file is already a template.", busy: false });
  });

  it.each([
    [{ welcome: true, templateKind: null }, "Open or start a document first."],
    [{ welcome: false, templateKind: "authoring" }, "This is already a template. Export template shares it, and Save keeps the editing session."],
    [{ welcome: false, templateKind: "generated" }, null],
    [{ welcome: false, templateKind: null }, null],
  ])("Template from this document for %o", (view, refusal) => {
    expect(thisDocumentRefusal(view)).toBe(refusal);
  });
});
