import { Node } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { AssetResolver } from "./assets";
import { defaultAssetStore, isAssetSrc } from "./assets";
import { imageAltText, linkDestination, linkMarkOf, linkTitle, readImageAlt } from "./markdownLinks";
import { imageOf } from "./inlineHtml";
import { isPrivacyPaused, pagePrivacyState, type PrivacyStateCell } from "./privacyState";

export const PAUSED_IMAGE_TEXT = "Remote image paused by privacy mode. Image reference kept.";

export interface ImageOptions {
  resolver: AssetResolver;
  privacy: PrivacyStateCell;
  /** The live editor renders through a node view that follows the privacy state. */
  nodeView: boolean;
}

// Sources the page already holds; everything else would be fetched from outside.
function isLocalSource(src: string): boolean {
  const lower = src.toLowerCase();
  return lower.startsWith("asset:") || lower.startsWith("blob:") || lower.startsWith("data:image/");
}

type Spec = [string, Record<string, string>, string?];

function otherAttributes(node: PmNode): Record<string, string> {
  const attrs: Record<string, string> = {};
  for (const name of ["alt", "title", "width", "height"]) {
    const value = node.attrs[name];
    if (value != null) attrs[name] = String(value);
  }
  for (const name of ["docx", "pptx"]) {
    const value = node.attrs[name];
    if (value != null) attrs[`data-${name}`] = JSON.stringify(value);
  }
  return attrs;
}

/** The element an image renders as, following the privacy state and the asset table. */
export function imageSpec(node: PmNode, resolver: AssetResolver, privacy: PrivacyStateCell): Spec {
  const src = typeof node.attrs.src === "string" ? node.attrs.src : "";
  const others = otherAttributes(node);
  if (isPrivacyPaused(privacy) && !isLocalSource(src)) {
    return ["span", { ...others, class: "image-paused", "data-image-src": src, role: "img", "aria-label": PAUSED_IMAGE_TEXT }, PAUSED_IMAGE_TEXT];
  }
  if (isAssetSrc(src)) {
    const address = resolver.resolveSrc(src);
    if (address === "") {
      const attrs: Record<string, string> = { class: "image-missing", "data-asset": src };
      if (others.alt !== undefined) attrs.alt = others.alt;
      if (others.title !== undefined) attrs.title = others.title;
      const alt = (others.alt ?? "").trim();
      return ["span", attrs, alt === "" ? "Missing image" : `Missing image: ${alt}`];
    }
    return ["img", { ...others, src: address, "data-asset": src }];
  }
  return ["img", { ...others, src }];
}

function renderSpec(spec: Spec): HTMLElement {
  const [tag, attrs, text] = spec;
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) element.setAttribute(name, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

function readNumber(value: string | null): number | null {
  if (value === null || value.trim() === "") return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

// An image read from an <img> tag is written back as that tag while it still
// says what the image holds (its size among it); once changed, as Markdown.
function keptTag(attrs: Record<string, unknown>): string | undefined {
  const tag = attrs.htmlTag;
  if (typeof tag !== "string") return undefined;
  const read = imageOf(tag);
  if (!read) return undefined;
  const same =
    read.href === attrs.src &&
    (readImageAlt(read.text ?? "") || null) === (attrs.alt ?? null) &&
    (read.title || null) === (attrs.title ?? null) &&
    (read.width ?? null) === (attrs.width ?? null) &&
    (read.height ?? null) === (attrs.height ?? null);
  return same ? tag : undefined;
}

export const ImageNode = Node.create<ImageOptions>({
  name: "image",
  group: "inline",
  inline: true,
  draggable: true,

  addOptions() {
    return { resolver: defaultAssetStore, privacy: pagePrivacyState, nodeView: false };
  },

  addAttributes() {
    // The source in the document wins over whatever address the element shows.
    const source = (element: HTMLElement) =>
      element.getAttribute("data-image-src") ?? element.getAttribute("data-asset") ?? element.getAttribute("src");
    return {
      src: { default: null, parseHTML: source, renderHTML: () => ({}) },
      alt: { default: null, renderHTML: () => ({}) },
      title: { default: null, renderHTML: () => ({}) },
      width: { default: null, parseHTML: (e: HTMLElement) => readNumber(e.getAttribute("width")), renderHTML: () => ({}) },
      height: { default: null, parseHTML: (e: HTMLElement) => readNumber(e.getAttribute("height")), renderHTML: () => ({}) },
    };
  },

  parseHTML() {
    return [{ tag: "span[data-asset]" }, { tag: "span[data-image-src]" }, { tag: "img[src]" }];
  },

  renderHTML({ node }) {
    return imageSpec(node, this.options.resolver, this.options.privacy);
  },

  markdownTokenName: "image",

  // An <img> tag read from a line brings its size along.
  parseMarkdown: (token) => ({
    type: "image",
    attrs: {
      src: token.href ?? null,
      alt: readImageAlt(token.text ?? "") || null,
      title: token.title || null,
      ...(typeof token.width === "number" ? { width: token.width } : {}),
      ...(typeof token.height === "number" ? { height: token.height } : {}),
      ...(typeof token.htmlTag === "string" ? { htmlTag: token.htmlTag } : {}),
    },
  }),

  // An image inside a link carries the link as a mark and is written inside it.
  renderMarkdown(node) {
    const attrs = node.attrs ?? {};
    const image = keptTag(attrs) ?? `![${imageAltText(String(attrs.alt ?? ""))}](${linkDestination(String(attrs.src ?? ""))}${linkTitle(attrs.title)})`;
    const link = linkMarkOf(node);
    return link ? `[${image}](${linkDestination(link.href)}${linkTitle(link.title)})` : image;
  },

  addNodeView() {
    if (!this.options.nodeView) return null;
    const { resolver, privacy } = this.options;
    return ({ node: initial }) => {
      let node = initial;
      const dom = document.createElement("span");
      dom.className = "image-view";
      const draw = () => dom.replaceChildren(renderSpec(imageSpec(node, resolver, privacy)));
      draw();
      const unsubscribe = privacy.subscribe(draw);
      return {
        dom,
        update: (next) => {
          if (next.type !== node.type) return false;
          node = next;
          draw();
          return true;
        },
        ignoreMutation: () => true,
        destroy: unsubscribe,
      };
    };
  },
});
