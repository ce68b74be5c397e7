import { Extension } from "@tiptap/core";
import { DOMSerializer, type Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView, type NodeView } from "@tiptap/pm/view";
import { changedRanges, childWindow, forChildren } from "../changes/childDiff";
import { isPrivacyPaused, pagePrivacyState } from "./privacyState";
import { NodeCache } from "../changes/nodeCaches";
import { settleTimer } from "../ui/settleTimer";

// Mermaid code blocks shown as their rendered diagrams. Mermaid loads on first
// use; renders run one at a time and land in a bounded least-recently-used cache.

export type RenderResult = { svg: string } | { error: string; code?: "privacyPaused" };
export type Palette = "light" | "dark" | "print";

export const PRIVACY_PAUSED: RenderResult = Object.freeze({
  error: "Diagram preview paused by privacy mode. Mermaid source kept; previews may load remote images.",
  code: "privacyPaused",
});

export const DIAGRAM_CACHE_ENTRIES = 128;
export const DIAGRAM_CACHE_BYTES = 16 * 1024 * 1024;

const resultText = (result: RenderResult) => ("svg" in result ? result.svg : result.error);

/** Least-recently-used results; sizes count two bytes per UTF-16 unit of key and text. */
export class DiagramCache {
  private readonly entries = new Map<string, { result: RenderResult; size: number }>();
  private total = 0;

  constructor(
    private readonly maxEntries = DIAGRAM_CACHE_ENTRIES,
    private readonly maxBytes = DIAGRAM_CACHE_BYTES,
  ) {}

  get size(): number {
    return this.entries.size;
  }

  get bytes(): number {
    return this.total;
  }

  get(key: string): RenderResult | undefined {
    const entry = this.entries.get(key);
    if (!entry) return undefined;
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry.result;
  }

  put(key: string, result: RenderResult): void {
    const size = 2 * (key.length + resultText(result).length);
    if (size > this.maxBytes) return;
    const old = this.entries.get(key);
    if (old) {
      this.entries.delete(key);
      this.total -= old.size;
    }
    this.entries.set(key, { result, size });
    this.total += size;
    while (this.entries.size > this.maxEntries || this.total > this.maxBytes) {
      const [oldestKey, oldest] = this.entries.entries().next().value as [string, { size: number }];
      this.entries.delete(oldestKey);
      this.total -= oldest.size;
    }
  }

  clear(): void {
    this.entries.clear();
    this.total = 0;
  }
}

// Page-wide render state.

const cache = new DiagramCache();
const memos = new NodeCache<Map<Palette, RenderResult>>();
const inFlight = new Map<string, Promise<RenderResult>>();
const settledListeners = new Set<() => void>();
let queue: Promise<unknown> = Promise.resolve();
let elementCounter = 0;
let watching = false;
let mermaidLoad: Promise<MermaidApi> | null = null;
let hostElement: HTMLDivElement | null = null;

interface MermaidApi {
  initialize(config: Record<string, unknown>): void;
  render(id: string, source: string, container?: Element): Promise<{ svg: string }>;
}

export function currentPalette(): Palette {
  return document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
}

const keyOf = (palette: Palette, source: string) => `${palette}\u0000${source}`;

function notifySettled(): void {
  for (const listener of [...settledListeners]) listener();
}

function clearAll(): void {
  cache.clear();
  memos.clear();
  notifySettled();
}

function memoise(owner: PmNode | undefined, palette: Palette, result: RenderResult): void {
  if (!owner) return;
  let memo = memos.get(owner);
  if (!memo) memos.set(owner, (memo = new Map()));
  memo.set(palette, result);
}

export function cachedDiagram(source: string, owner?: PmNode): RenderResult | undefined {
  if (isPrivacyPaused()) return PRIVACY_PAUSED;
  const palette = currentPalette();
  const memo = owner && memos.get(owner)?.get(palette);
  return memo ?? cache.get(keyOf(palette, source));
}

export function onDiagramsSettled(listener: () => void): () => void {
  if (!watching) {
    watching = true;
    new MutationObserver(clearAll).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    pagePrivacyState.subscribe(clearAll);
  }
  settledListeners.add(listener);
  return () => settledListeners.delete(listener);
}

const THEME_PROPERTIES: [string, string][] = [
  ["background", "--paper"], ["mainBkg", "--tint"], ["primaryColor", "--tint"], ["primaryTextColor", "--ink"],
  ["primaryBorderColor", "--line-strong"], ["secondaryColor", "--chrome"], ["tertiaryColor", "--bg"], ["nodeBorder", "--line-strong"],
  ["lineColor", "--muted"], ["textColor", "--prose"], ["titleColor", "--ink"], ["clusterBkg", "--chrome"],
  ["clusterBorder", "--line"], ["edgeLabelBackground", "--paper"],
];

const PRINT_THEME: Record<string, string> = {
  background: "#ffffff", mainBkg: "#f4f4f5", primaryColor: "#f4f4f5", primaryTextColor: "#111111", primaryBorderColor: "#9a9a9a",
  secondaryColor: "#eaeaea", tertiaryColor: "#f8f8f8", nodeBorder: "#9a9a9a", lineColor: "#555555", textColor: "#111111",
  titleColor: "#111111", clusterBkg: "#f8f8f8", clusterBorder: "#cccccc", edgeLabelBackground: "#ffffff",
};

export function mermaidConfig(palette: Palette): Record<string, unknown> {
  const style = getComputedStyle(document.documentElement);
  const themeVariables: Record<string, string> =
    palette === "print"
      ? { ...PRINT_THEME }
      : // A colour the page does not define is left to Mermaid: it refuses an empty one.
        Object.fromEntries(
          THEME_PROPERTIES.map(([name, property]) => [name, style.getPropertyValue(property).trim()]).filter(([, value]) => value !== ""),
        );
  const config: Record<string, unknown> = {
    startOnLoad: false,
    securityLevel: "strict",
    suppressErrorRendering: true,
    theme: "base",
    fontFamily: style.getPropertyValue("--sans").trim() || "sans-serif",
    themeVariables,
  };
  if (palette === "print") Object.assign(config, { htmlLabels: false, flowchart: { htmlLabels: false }, class: { htmlLabels: false } });
  return config;
}

function loadMermaid(): Promise<MermaidApi> {
  return (mermaidLoad ??= import("mermaid").then((module) => module.default as unknown as MermaidApi));
}

function renderHost(): HTMLDivElement {
  if (!hostElement) {
    hostElement = document.createElement("div");
    hostElement.setAttribute("aria-hidden", "true");
    Object.assign(hostElement.style, { position: "absolute", left: "-99999px", top: "0", width: "1000px", pointerEvents: "none" });
  }
  if (!hostElement.isConnected) document.body.appendChild(hostElement);
  return hostElement;
}

function failureText(failure: unknown): string {
  const str = (failure as { str?: unknown } | null)?.str;
  if (typeof str === "string" && str !== "") return str;
  const message = (failure as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message !== "") return message;
  return String(failure);
}

async function renderOnce(source: string, palette: Palette): Promise<RenderResult> {
  if (source.trim() === "") return { error: "" };
  const id = `mermaid-${++elementCounter}`;
  try {
    const mermaid = await loadMermaid();
    if (isPrivacyPaused()) return PRIVACY_PAUSED;
    mermaid.initialize(mermaidConfig(palette));
    const { svg } = await mermaid.render(id, source, renderHost());
    return isPrivacyPaused() ? PRIVACY_PAUSED : { svg };
  } catch (failure) {
    return { error: failureText(failure) };
  } finally {
    document.getElementById(`d${id}`)?.remove();
    if (hostElement) hostElement.replaceChildren();
  }
}

export function renderDiagram(source: string, options: { palette?: Palette; owner?: PmNode } = {}): Promise<RenderResult> {
  if (isPrivacyPaused()) return Promise.resolve(PRIVACY_PAUSED);
  const palette = options.palette ?? currentPalette();
  const key = keyOf(palette, source);
  const hit = (options.owner && memos.get(options.owner)?.get(palette)) ?? cache.get(key);
  if (hit) {
    memoise(options.owner, palette, hit);
    return Promise.resolve(hit);
  }
  const pending = inFlight.get(key);
  if (pending) {
    if (!options.owner) return pending;
    return pending.then((result) => {
      memoise(options.owner, palette, result);
      notifySettled();
      return result;
    });
  }
  const render = queue.then(() => renderOnce(source, palette));
  queue = render.catch(() => undefined);
  const settled = render.then((result) => {
    if (result !== PRIVACY_PAUSED) cache.put(key, result);
    memoise(options.owner, palette, result);
    inFlight.delete(key);
    notifySettled();
    return result;
  });
  inFlight.set(key, settled);
  return settled;
}

// The editor plugin.

const REVIEW_MARKS = new Set(["comment", "insertion", "deletion"]);
const isMermaid = (node: PmNode) => node.type.name === "codeBlock" && node.attrs.language === "mermaid";

function carriesReviewMark(block: PmNode): boolean {
  let found = false;
  block.forEach((child) => {
    if (child.marks.some((mark) => REVIEW_MARKS.has(mark.type.name))) found = true;
  });
  return found;
}

interface MermaidState {
  toggled: number[];
  decorations: DecorationSet;
}

type MermaidMeta = { toggle: number } | { refresh: true };

export const mermaidKey = new PluginKey<MermaidState>("mermaid");

function renderState(result: RenderResult | undefined): string {
  if (!result) return "";
  return "svg" in result ? "ok" : `!${result.error}`;
}

function sourceDecoration(node: PmNode, pos: number, toggled: readonly number[]): Decoration | null {
  if (!isMermaid(node)) return null;
  const result = cachedDiagram(node.textContent, node);
  const source = carriesReviewMark(node) || !result || !("svg" in result) || toggled.includes(pos);
  return source ? Decoration.node(pos, pos + node.nodeSize, {}, { mermaidSource: true, mermaidRenderState: renderState(result) }) : null;
}

/** The decorations that show a Mermaid block's source, over the whole document. */
export function sourceDecorations(doc: PmNode, toggled: readonly number[]): DecorationSet {
  const decorations: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (node.isTextblock) {
      const decoration = sourceDecoration(node, pos, toggled);
      if (decoration) decorations.push(decoration);
      return false;
    }
    return true;
  });
  return DecorationSet.create(doc, decorations);
}

// After an edit the previous decorations are mapped, and only the text blocks
// around what the steps wrote are looked at again.
function editedSourceDecorations(previous: DecorationSet, tr: Transaction, toggled: readonly number[]): DecorationSet {
  let decorations = previous.map(tr.mapping, tr.doc);
  const doc = tr.doc;
  for (const [from, to] of changedRanges(tr)) {
    let low = Infinity;
    let high = -Infinity;
    const found: Decoration[] = [];
    doc.nodesBetween(Math.max(0, from - 1), Math.min(doc.content.size, to + 1), (node, pos) => {
      if (!node.isTextblock) return true;
      low = Math.min(low, pos);
      high = Math.max(high, pos + node.nodeSize);
      const decoration = sourceDecoration(node, pos, toggled);
      if (decoration) found.push(decoration);
      return false;
    });
    if (low > high) continue;
    decorations = decorations.remove(decorations.find(low, high).filter((decoration) => decoration.from >= low && decoration.to <= high));
    if (found.length > 0) decorations = decorations.add(doc, found);
  }
  return decorations;
}

function nextToggled(previous: number[], tr: Transaction, meta: MermaidMeta | undefined): number[] {
  let toggled = previous;
  if (tr.docChanged) {
    toggled = previous.map((pos) => tr.mapping.map(pos)).filter((pos) => {
      const node = tr.doc.nodeAt(pos);
      return !!node && isMermaid(node);
    });
  }
  if (meta && "toggle" in meta) toggled = toggled.includes(meta.toggle) ? toggled.filter((pos) => pos !== meta.toggle) : [...toggled, meta.toggle];
  return toggled;
}

export function toggleDiagramSource(view: EditorView, pos: number): void {
  view.dispatch(view.state.tr.setMeta(mermaidKey, { toggle: pos } satisfies MermaidMeta).setMeta("addToHistory", false));
}

const SVG_NS = "http://www.w3.org/2000/svg";

function toggleIcon(sourceMode: boolean): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  for (const [name, value] of Object.entries({
    width: "12", height: "12", viewBox: "0 0 12 12", fill: "none", stroke: "currentColor", "stroke-width": "2",
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true",
  })) svg.setAttribute(name, value);
  const path = document.createElementNS(SVG_NS, "path");
  // Source mode offers the diagram (two boxes joined); diagram mode offers the source (angle brackets).
  path.setAttribute("d", sourceMode ? "M1 1h4v3H1zM7 8h4v3H7zM3 4v3h6v1" : "M4 2L1 6l3 4M8 2l3 4-3 4");
  svg.appendChild(path);
  return svg;
}

class MermaidBlockView implements NodeView {
  dom: HTMLElement;
  contentDOM?: HTMLElement;
  private readonly sourceMode: boolean;
  private readonly toggle: HTMLButtonElement;
  private readonly error?: HTMLElement;
  private readonly diagram?: HTMLElement;

  constructor(
    private node: PmNode,
    private readonly view: EditorView,
    private readonly getPos: () => number | undefined,
    decorations: readonly Decoration[],
  ) {
    this.sourceMode = MermaidBlockView.isSourceMode(decorations);
    this.dom = document.createElement("div");
    this.dom.className = `mermaid-block mermaid-block-${this.sourceMode ? "source" : "diagram"}`;
    if (this.sourceMode) {
      const pre = document.createElement("pre");
      const code = document.createElement("code");
      code.className = "language-mermaid";
      pre.appendChild(code);
      this.contentDOM = code;
      this.error = document.createElement("div");
      this.error.className = "mermaid-error";
      this.dom.append(pre, this.error);
    } else {
      this.diagram = document.createElement("div");
      this.diagram.className = "mermaid-diagram";
      this.dom.appendChild(this.diagram);
    }
    this.toggle = document.createElement("button");
    this.toggle.type = "button";
    this.toggle.className = "mermaid-toggle";
    this.toggle.setAttribute("contenteditable", "false");
    const label = this.sourceMode ? "Show the diagram" : "Show the Mermaid source";
    this.toggle.title = label;
    this.toggle.setAttribute("aria-label", label);
    this.toggle.appendChild(toggleIcon(this.sourceMode));
    this.toggle.addEventListener("mousedown", (event) => event.preventDefault());
    this.toggle.addEventListener("click", (event) => {
      event.preventDefault();
      const pos = this.getPos();
      if (pos !== undefined) toggleDiagramSource(this.view, pos);
    });
    this.dom.appendChild(this.toggle);
    this.refresh(decorations);
  }

  static isSourceMode(decorations: readonly Decoration[]): boolean {
    return decorations.some((decoration) => decoration.spec.mermaidSource === true);
  }

  private refresh(decorations: readonly Decoration[]): void {
    const result = cachedDiagram(this.node.textContent, this.node);
    const svg = result && "svg" in result ? result.svg : null;
    if (this.diagram && svg !== null && this.diagram.innerHTML !== svg) this.diagram.innerHTML = svg;
    if (this.error) {
      const state = decorations.find((decoration) => decoration.spec.mermaidSource)?.spec.mermaidRenderState as string | undefined;
      const message = state?.startsWith("!") ? state.slice(1) : "";
      this.error.textContent = message;
      this.error.hidden = message === "";
    }
    this.toggle.hidden = svg === null || carriesReviewMark(this.node);
  }

  update(node: PmNode, decorations: readonly Decoration[]): boolean {
    if (!isMermaid(node) || MermaidBlockView.isSourceMode(decorations) !== this.sourceMode) return false;
    this.node = node;
    this.refresh(decorations);
    return true;
  }

  stopEvent(event: Event): boolean {
    return this.toggle.contains(event.target as Node);
  }

  ignoreMutation(mutation: MutationRecord | { type: "selection"; target: Node }): boolean {
    if (mutation.type === "selection") return false;
    return !this.contentDOM || !this.contentDOM.contains(mutation.target);
  }
}

/** Any other code block, drawn as the schema draws it. */
function plainCodeBlockView(node: PmNode): NodeView {
  const spec = node.type.spec.toDOM!(node);
  const { dom, contentDOM } = DOMSerializer.renderSpec(document, spec);
  const language = node.attrs.language;
  return {
    dom: dom as HTMLElement,
    contentDOM: contentDOM as HTMLElement | undefined,
    update: (next) => next.type === node.type && next.attrs.language === language && !isMermaid(next),
  };
}

export function mermaidPlugin(): Plugin<MermaidState> {
  return new Plugin<MermaidState>({
    key: mermaidKey,
    state: {
      init: (_config, state) => ({ toggled: [], decorations: sourceDecorations(state.doc, []) }),
      apply(tr, previous, _old, state: EditorState) {
        const meta = tr.getMeta(mermaidKey) as MermaidMeta | undefined;
        if (!meta && !tr.docChanged) return previous;
        const toggled = nextToggled(previous.toggled, tr, meta);
        if (meta) return { toggled, decorations: sourceDecorations(state.doc, toggled) };
        return { toggled, decorations: editedSourceDecorations(previous.decorations, tr, toggled) };
      },
    },
    props: {
      decorations: (state) => mermaidKey.getState(state)?.decorations,
      nodeViews: {
        codeBlock: (node, view, getPos, decorations) =>
          isMermaid(node) ? new MermaidBlockView(node, view, getPos, decorations) : plainCodeBlockView(node),
      },
    },
    view(view) {
      let destroyed = false;
      // After an edit only the blocks changed since the last pass can hold a new
      // diagram; a settled render, a theme or privacy change asks for all of them.
      let passed: PmNode | null = null;
      let fullPending = false;
      const pass = () => {
        if (destroyed) return;
        const seen = new Set<PmNode>();
        const visit = (node: PmNode) => {
          if (!node.isTextblock) return true;
          if (isMermaid(node) && !seen.has(node) && node.textContent.trim() !== "" && !carriesReviewMark(node)) {
            seen.add(node);
            void renderDiagram(node.textContent, { owner: node });
          }
          return false;
        };
        const doc = view.state.doc;
        if (passed && !fullPending) {
          const { start, endAfter } = childWindow(passed, doc);
          forChildren(doc, start, endAfter, (child) => {
            if (visit(child)) child.descendants(visit);
          });
        } else doc.descendants(visit);
        passed = doc;
        fullPending = false;
      };
      const timer = settleTimer(pass);
      const schedule = (delay: number, full: boolean) => {
        fullPending ||= full;
        timer.start(delay);
      };
      const unsubscribe = onDiagramsSettled(() => {
        if (destroyed) return;
        view.dispatch(view.state.tr.setMeta(mermaidKey, { refresh: true } satisfies MermaidMeta).setMeta("addToHistory", false));
        schedule(300, true);
      });
      schedule(0, true);
      return {
        update(_view, previous) {
          if (!previous.doc.eq(view.state.doc)) schedule(300, false);
        },
        destroy() {
          destroyed = true;
          unsubscribe();
          timer.cancel();
        },
      };
    },
  });
}

/** Diagram previews of Mermaid code blocks. */
export const MermaidPreviews = Extension.create({
  name: "mermaid",
  addProseMirrorPlugins() {
    return [mermaidPlugin()];
  },
});
