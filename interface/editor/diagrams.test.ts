import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { doc, inserted, makeEditor, paragraph, text } from "./testDocs";
import { DiagramCache, MermaidPreviews, PRIVACY_PAUSED, cachedDiagram, mermaidConfig, onDiagramsSettled, renderDiagram } from "./diagrams";
import { pagePrivacyState } from "./privacyState";

const mermaid = vi.hoisted(() => ({
  loaded: 0,
  calls: [] as string[],
  initialize: vi.fn(),
  render: vi.fn(async (id: string, source: string) => {
    mermaid.calls.push(source);
    await new Promise((resolve) => setTimeout(resolve, 5));
    if (source.includes("bad")) throw Object.assign(new Error("ignored"), { str: `Parse error in ${id}` });
    return { svg: `<svg data-source="${source}"></svg>` };
  }),
}));

vi.mock("mermaid", () => {
  mermaid.loaded++;
  return { default: { initialize: mermaid.initialize, render: mermaid.render } };
});

beforeEach(() => {
  mermaid.calls.length = 0;
  pagePrivacyState.set("off");
  document.documentElement.setAttribute("data-theme", "light");
});

afterEach(() => {
  pagePrivacyState.set("unknown");
});

describe("DiagramCache", () => {
  it("evicts the least recently used entry at the 129th", () => {
    const cache = new DiagramCache();
    for (let i = 0; i < 128; i++) cache.put(`k${i}`, { svg: "s" });
    cache.get("k0");
    cache.put("k128", { svg: "s" });
    expect(cache.size).toBe(128);
    expect(cache.get("k1")).toBeUndefined();
    expect(cache.get("k0")).toEqual({ svg: "s" });
  });

  it("keeps the total within 16 MiB and never stores an entry larger than that", () => {
    const cache = new DiagramCache();
    const half = "x".repeat(4 * 1024 * 1024 - 1);
    cache.put("a", { svg: half });
    cache.put("b", { svg: half });
    expect(cache.bytes).toBe(16 * 1024 * 1024);
    cache.put("c", { error: "e" });
    expect([cache.get("a"), cache.size]).toEqual([undefined, 2]);
    cache.put("huge", { svg: "x".repeat(8 * 1024 * 1024) });
    expect(cache.get("huge")).toBeUndefined();
    expect(cache.size).toBe(2);
  });
});

describe("renderDiagram", () => {
  it("renders one key once, one render at a time, keyed by palette", async () => {
    const settled = vi.fn();
    const stop = onDiagramsSettled(settled);
    const [a, b, c] = await Promise.all([renderDiagram("graph A"), renderDiagram("graph A"), renderDiagram("graph bad")]);
    expect(a).toEqual({ svg: '<svg data-source="graph A"></svg>' });
    expect(b).toBe(a);
    expect(c).toEqual({ error: expect.stringMatching(/^Parse error in mermaid-\d+$/) });
    expect(mermaid.calls).toEqual(["graph A", "graph bad"]);
    expect(cachedDiagram("graph A")).toBe(a);
    // The other palette is another key; switching the theme clears everything.
    expect(await renderDiagram("graph A", { palette: "print" })).toEqual(a);
    expect(mermaid.calls).toHaveLength(3);
    document.documentElement.setAttribute("data-theme", "dark");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(cachedDiagram("graph A")).toBeUndefined();
    expect(settled).toHaveBeenCalled();
    stop();
  });

  it("gives the paused result while privacy mode may be on, and nothing for a blank source", async () => {
    pagePrivacyState.set("unknown");
    expect(await renderDiagram("graph P")).toBe(PRIVACY_PAUSED);
    expect(cachedDiagram("graph P")).toBe(PRIVACY_PAUSED);
    pagePrivacyState.set("off");
    expect(await renderDiagram("   ")).toEqual({ error: "" });
    expect(mermaid.calls).toEqual([]);
  });

  it("uses the page colours, and a fixed palette without HTML labels for print", () => {
    document.documentElement.style.setProperty("--paper", " #fafafa ");
    const screen = mermaidConfig("light");
    expect(screen).toMatchObject({ startOnLoad: false, securityLevel: "strict", suppressErrorRendering: true, theme: "base", fontFamily: "sans-serif" });
    expect((screen.themeVariables as Record<string, string>).background).toBe("#fafafa");
    expect(mermaidConfig("print")).toMatchObject({ htmlLabels: false, flowchart: { htmlLabels: false }, themeVariables: { background: "#ffffff", lineColor: "#555555" } });
  });
});

const mermaidBlock = (source: string, marks: Parameters<typeof text>[1][] = []) => ({
  type: "codeBlock",
  attrs: { language: "mermaid" },
  content: [text(source, ...marks)],
});

const modes = (editor: ReturnType<typeof makeEditor>) =>
  [...editor.view.dom.querySelectorAll(".mermaid-block")].map((block) => block.className.replace("mermaid-block ", ""));

describe("Mermaid blocks in the editor", () => {
  it("shows the source until the render succeeds, then the diagram; a proposal's block stays source", async () => {
    const editor = makeEditor(doc(mermaidBlock("graph E1"), mermaidBlock("graph E2", [inserted("c1")]), mermaidBlock("graph bad E3"), paragraph(text("after"))), {
      slots: { codeBlock: [MermaidPreviews] },
    });
    expect(modes(editor)).toEqual(["mermaid-block-source", "mermaid-block-source", "mermaid-block-source"]);
    await vi.waitFor(() => expect(modes(editor)[0]).toBe("mermaid-block-diagram"));
    await vi.waitFor(() => expect(editor.view.dom.querySelectorAll(".mermaid-error:not([hidden])")).toHaveLength(1));
    expect(modes(editor)).toEqual(["mermaid-block-diagram", "mermaid-block-source", "mermaid-block-source"]);
    expect(editor.view.dom.querySelector(".mermaid-diagram")!.innerHTML).toContain('data-source="graph E1"');
    expect(mermaid.calls).not.toContain("graph E2");

    const toggle = editor.view.dom.querySelector<HTMLButtonElement>(".mermaid-block-diagram .mermaid-toggle")!;
    expect(toggle.getAttribute("aria-label")).toBe("Show the Mermaid source");
    toggle.click();
    expect(modes(editor)[0]).toBe("mermaid-block-source");
    // Text typed above a toggled block keeps it in source mode.
    editor.commands.insertContentAt(0, { type: "paragraph", content: [text("above")] });
    expect(modes(editor)[0]).toBe("mermaid-block-source");
    expect(editor.view.dom.querySelector(".mermaid-block-source .mermaid-toggle")!.getAttribute("title")).toBe("Show the diagram");
  });

  it("renders a block written after the first pass, in a block of its own or typed into a paragraph", async () => {
    const editor = makeEditor(doc(paragraph(text("one")), mermaidBlock("graph F1"), paragraph(text("two"))), { slots: { codeBlock: [MermaidPreviews] } });
    await vi.waitFor(() => expect(modes(editor)).toEqual(["mermaid-block-diagram"]));
    // The pass that follows the settled render has run, so the edits below get a pass of their own.
    await new Promise((resolve) => setTimeout(resolve, 400));
    editor.commands.insertContentAt(editor.state.doc.content.size, mermaidBlock("graph F2"));
    editor.commands.setTextSelection(2);
    editor.commands.setNode("codeBlock", { language: "mermaid" });
    editor.commands.insertContentAt(2, "graph F3 ");
    await vi.waitFor(() => expect(modes(editor)).toEqual(["mermaid-block-diagram", "mermaid-block-diagram", "mermaid-block-diagram"]), { timeout: 3000 });
    expect(mermaid.calls.filter((source) => source === "graph F1")).toHaveLength(1);
  });
});
