import type { JSONContent } from "@tiptap/core";
import { Fragment, type Node as PmNode } from "@tiptap/pm/model";
import { afterEach, describe, expect, it } from "vitest";
import { editorAids } from "../app/editorAids";
import { createReviewController, type ReviewController } from "./reviewController";

// Typing in a long document must cost the same as in a short one: every
// plugin, the view, the session's commit and the review's listeners look at
// what the keystroke changed, never at all the document's blocks. Counted
// here as the top-level children read from the document's fragments while
// keys are typed into the window's editor (the window's slots, the session,
// the review controller).

const BLOCKS = 3_000;
const KEYS = 5;
/** A keystroke reads a few blocks round the caret; a walk over the document reads thousands. */
const READS_PER_KEY = 100;

const controllers: ReviewController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.destroy();
  document.body.replaceChildren();
});

function flat(i: number): JSONContent {
  return { type: "paragraph", content: [{ type: "text", text: `Line ${i} of the document.` }] };
}

// Bold runs and a private name in every tenth block, so the run indexes and mark caches hold entries.
function formatted(i: number): JSONContent {
  const content: JSONContent[] = [
    { type: "text", text: `run one of line ${i} ` },
    { type: "text", text: "bold run ", marks: [{ type: "bold" }] },
  ];
  if (i % 10 === 0) content.push({ type: "text", text: "Ann Smith", marks: [{ type: "private", attrs: { kind: "MANUAL" } }] });
  content.push({ type: "text", text: " the end." });
  return { type: "paragraph", content };
}

/** Counts the children read from fragments of at least `BLOCKS` children while `work` runs; `edited` is a long document after an edit. */
async function topLevelReads(edited: PmNode, work: () => Promise<void>): Promise<number> {
  let reads = 0;
  const big = (fragment: Fragment) => fragment.childCount >= BLOCKS;
  const restore: (() => void)[] = [];
  const wrap = (proto: object, name: string, counted: (fragment: Fragment, args: unknown[]) => unknown[]) => {
    const own = Object.getOwnPropertyDescriptor(proto, name);
    if (!own || typeof own.value !== "function") return;
    const original = own.value as (...args: unknown[]) => unknown;
    Object.defineProperty(proto, name, { ...own, value(this: Fragment, ...args: unknown[]) {
      return original.apply(this, big(this) ? counted(this, args) : args);
    } });
    restore.push(() => Object.defineProperty(proto, name, own));
  };
  // The fragment kinds a long document's top level takes: the plain one and the one an edit derives from it.
  const kinds = new Set<object>([Fragment.prototype, Object.getPrototypeOf(edited.content)]);
  for (const proto of kinds) {
    for (const name of ["child", "maybeChild"]) wrap(proto, name, (_fragment, args) => ((reads += 1), args));
    wrap(proto, "forEach", (_fragment, [f]) => [(...a: unknown[]) => ((reads += 1), (f as (...x: unknown[]) => unknown)(...a))]);
    wrap(proto, "nodesBetween", (fragment, [from, to, f, ...rest]) => [
      from, to,
      (...a: unknown[]) => {
        if ((a[2] as { content?: Fragment } | undefined)?.content === fragment) reads += 1;
        return (f as (...x: unknown[]) => unknown)(...a);
      },
      ...rest,
    ]);
    const content = Object.getOwnPropertyDescriptor(proto, "content");
    if (content?.get && proto !== Fragment.prototype) {
      const get = content.get;
      Object.defineProperty(proto, "content", { ...content, get(this: Fragment) {
        if (big(this)) reads += this.childCount;
        return get.call(this);
      } });
      restore.push(() => Object.defineProperty(proto, "content", content));
    }
  }
  try {
    await work();
  } finally {
    for (const undo of restore.reverse()) undo();
  }
  return reads;
}

/** A keypress as the browser sends it; the test DOM's events have no character code of their own. */
function press(controller: ReviewController, char: string): void {
  const event = new KeyboardEvent("keypress", { key: char, bubbles: true, cancelable: true });
  Object.defineProperty(event, "charCode", { value: char.codePointAt(0) });
  controller.editor.view.dom.dispatchEvent(event);
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("typing in a long document", () => {
  it.each([
    ["one-run paragraphs", flat],
    ["formatted paragraphs with private names", formatted],
  ])("reads only the blocks round the caret: %s", async (_name, block) => {
    const element = document.createElement("div");
    document.body.append(element);
    const controller = createReviewController({ slots: editorAids().slots, element, listening: () => false });
    controllers.push(controller);
    const { editor } = controller;
    editor.commands.setContent({ type: "doc", content: Array.from({ length: BLOCKS }, (_, i) => block(i)) });
    await settle();
    const middle = editor.state.doc.resolve(Math.floor(editor.state.doc.content.size / 2));
    editor.view.focus();
    editor.commands.setTextSelection(middle.end());
    await settle();
    const before = editor.state.doc.textContent.length;

    const reads = await topLevelReads(editor.state.tr.insertText("x", 1).doc, async () => {
      for (let i = 0; i < KEYS; i++) {
        press(controller, "a");
        await settle();
      }
    });

    // Every key was typed into the document and reached the session.
    expect(editor.state.doc.textContent.length).toBe(before + KEYS);
    expect(controller.session.read().revision).toBeGreaterThan(0);
    expect(reads).toBeLessThanOrEqual(KEYS * READS_PER_KEY);
  });
});
