import { Extension } from "@tiptap/core";
import { DOMSerializer, Fragment, Slice, type Mark, type Node as PmNode, type Schema } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";
import { OFFICE_DATA_ATTRIBUTES } from "./officeNodes";

/** Where pasted image bytes go: the open document's asset table, as Insert image puts them. */
export interface PastedImages {
  /** The asset source for a data address's bytes, or null when they cannot be kept. */
  fromData(data: string, mime: string, alt: string | null): string | null;
  /** The asset source for a clipboard image file, or null (also when the document changed meanwhile). */
  fromFile(file: Blob): Promise<string | null>;
}

export interface PasteRuleOptions {
  /** Whether a comment id names a comment of the open session. */
  isKnownComment: ((commentId: string) => boolean) | null;
  pastedImages: PastedImages | null;
}

// Slices copied from this page carry a token that no other source can know, so
// Office data in pasted HTML is honoured only when it came from here.
const PAGE_SLICE_TOKEN = Math.random().toString(36).slice(2) + Date.now().toString(36);
const SLICE_ATTRIBUTE = "data-korvel-slice";

class OwnSliceSerializer extends DOMSerializer {
  override serializeFragment(
    fragment: Fragment,
    options?: { document?: Document },
    target?: HTMLElement | DocumentFragment,
  ): HTMLElement | DocumentFragment {
    const out = super.serializeFragment(fragment, options, target);
    for (const child of Array.from(out.childNodes)) {
      if (child.nodeType === 1) (child as Element).setAttribute(SLICE_ATTRIBUTE, PAGE_SLICE_TOKEN);
    }
    return out;
  }
}

export function isOwnSliceHtml(html: string): boolean {
  return html.includes(`${SLICE_ATTRIBUTE}="${PAGE_SLICE_TOKEN}"`);
}

const OFFICE_CHIP_SELECTOR = "[data-docx-passthrough], [data-pptx-chip]";

/** Drops Office data from HTML that did not come from this page. */
export function stripForeignOfficeData(html: string): string {
  if (isOwnSliceHtml(html)) return html;
  if (!OFFICE_DATA_ATTRIBUTES.some((name) => html.includes(name))) return html;
  const template = document.createElement("template");
  template.innerHTML = html;
  for (const chip of Array.from(template.content.querySelectorAll(OFFICE_CHIP_SELECTOR))) chip.remove();
  const selector = OFFICE_DATA_ATTRIBUTES.map((name) => `[${name}]`).join(", ");
  for (const element of Array.from(template.content.querySelectorAll(selector))) {
    for (const name of OFFICE_DATA_ATTRIBUTES) element.removeAttribute(name);
  }
  for (const run of Array.from(template.content.querySelectorAll("span.docx-run, span.pptx-run"))) {
    run.classList.remove("docx-run", "pptx-run");
  }
  return template.innerHTML;
}

const REVIEW_MARKS = new Set(["comment", "insertion", "deletion"]);

// A review mark of an unknown comment would make export cleaning treat the
// pasted text as a pending proposal and drop it, so such marks are not kept.
function keepsMark(mark: Mark, isKnown: (id: string) => boolean): boolean {
  if (!REVIEW_MARKS.has(mark.type.name)) return true;
  const id = mark.attrs.commentId;
  return typeof id === "string" && isKnown(id);
}

function filterFragment(fragment: Fragment, isKnown: (id: string) => boolean): Fragment {
  const children: PmNode[] = [];
  let changed = false;
  fragment.forEach((child) => {
    let next = child;
    if (!child.isLeaf) {
      const content = filterFragment(child.content, isKnown);
      if (content !== child.content) next = child.copy(content);
    }
    const marks = next.marks.filter((mark) => keepsMark(mark, isKnown));
    if (marks.length !== next.marks.length) next = next.mark(marks);
    if (next !== child) changed = true;
    children.push(next);
  });
  return changed ? Fragment.fromArray(children) : fragment;
}

export function filterPastedReviewMarks(slice: Slice, isKnown: (id: string) => boolean): Slice {
  const content = filterFragment(slice.content, isKnown);
  return content === slice.content ? slice : new Slice(content, slice.openStart, slice.openEnd);
}

const DATA_IMAGE = /^data:(image\/[a-z0-9.+-]+);base64,([a-z0-9+/=\s]*)$/i;

function adoptFragment(fragment: Fragment, images: PastedImages): Fragment {
  const children: PmNode[] = [];
  let changed = false;
  fragment.forEach((child) => {
    let next: PmNode | null = child;
    const match = child.type.name === "image" && typeof child.attrs.src === "string" ? DATA_IMAGE.exec(child.attrs.src) : null;
    if (match) {
      const alt = typeof child.attrs.alt === "string" ? child.attrs.alt : null;
      const src = images.fromData(match[2]!.replace(/\s+/g, ""), match[1]!.toLowerCase(), alt);
      // An image the table cannot take is left out rather than kept inside the Markdown.
      next = src === null ? null : child.type.create({ ...child.attrs, src }, null, child.marks);
    } else if (!child.isLeaf) {
      const content = adoptFragment(child.content, images);
      if (content !== child.content) next = child.copy(content);
    }
    if (next !== child) changed = true;
    if (next) children.push(next);
  });
  return changed ? Fragment.fromArray(children) : fragment;
}

/** Images pasted as data addresses become assets of the document, like inserted ones. */
export function adoptPastedImages(slice: Slice, images: PastedImages | null): Slice {
  if (!images) return slice;
  const content = adoptFragment(slice.content, images);
  return content === slice.content ? slice : new Slice(content, slice.openStart, slice.openEnd);
}

/** Image files on a clipboard without HTML (a screenshot, an image copied in a viewer). */
function clipboardImageFiles(data: DataTransfer | null): File[] {
  if (!data || data.getData("text/html") !== "") return [];
  return Array.from(data.files ?? []).filter((file) => file.type.startsWith("image/"));
}

function pasteImageFiles(view: EditorView, files: readonly File[], images: PastedImages): void {
  void (async () => {
    for (const file of files) {
      const src = await images.fromFile(file);
      if (src === null || view.isDestroyed) continue;
      const node = view.state.schema.nodes.image!.create({ src });
      view.dispatch(view.state.tr.replaceSelectionWith(node, false).scrollIntoView());
    }
  })();
}

export function pasteRulesPlugin(schema: Schema, options: PasteRuleOptions): Plugin {
  const isKnown = options.isKnownComment ?? (() => false);
  const images = options.pastedImages;
  return new Plugin({
    key: new PluginKey("korvelPasteRules"),
    props: {
      clipboardSerializer: new OwnSliceSerializer(DOMSerializer.nodesFromSchema(schema), DOMSerializer.marksFromSchema(schema)),
      transformPastedHTML: (html) => stripForeignOfficeData(html),
      transformPasted: (slice) => adoptPastedImages(filterPastedReviewMarks(slice, isKnown), images),
      handlePaste: (view, event) => {
        const files = images ? clipboardImageFiles(event.clipboardData) : [];
        if (files.length === 0) return false;
        pasteImageFiles(view, files, images!);
        return true;
      },
    },
  });
}

export const PasteRules = Extension.create<PasteRuleOptions>({
  name: "korvelPasteRules",
  addOptions() {
    return { isKnownComment: null, pastedImages: null };
  },
  addProseMirrorPlugins() {
    return [pasteRulesPlugin(this.editor.schema, this.options)];
  },
});
