import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { createReviewController, type ReviewController } from "./reviewController";
import { ReviewWorkspace } from "./ReviewWorkspace";
import "../assets/style.css";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const undo: (() => void)[] = [];
afterEach(() => {
  undo.splice(0).reverse().forEach((step) => step());
  vi.useRealTimers();
});

/** Lets `ms` pass, a frame at a time, so what each timer renders is done before the next one fires. */
function pass(ms: number): void {
  for (let left = ms; left > 0; left -= 16) act(() => void vi.advanceTimersByTime(Math.min(16, left)));
}

function mounted(): { controller: ReviewController; host: HTMLElement } {
  vi.useFakeTimers();
  const controller = createReviewController({});
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  undo.push(() => controller.destroy(), () => act(() => root.unmount()), () => host.remove());
  const sidebar = { open: false, width: 320, setOpen() {}, setWidth() {} };
  act(() => root.render(<ReviewWorkspace controller={controller} sidebar={sidebar} />));
  return { controller, host };
}

it("leaves the formatting bar's command checks to the pause after typing when the document scrolls while typing", () => {
  const { controller, host } = mounted();
  const { editor } = controller;
  editor.commands.setContent({ type: "doc", content: Array.from({ length: 40 }, (_, i) => ({ type: "paragraph", content: [{ type: "text", text: `Line ${i}.` }] })) });
  editor.commands.setTextSelection(editor.state.doc.resolve(Math.floor(editor.state.doc.content.size / 2)).end());
  const key = () => {
    act(() => void editor.view.dispatch(editor.state.tr.insertText("a")));
    pass(50);
  };
  // A first burst, so what the first edit changes (the unsaved state, say) has been shown.
  key();
  pass(1_000);
  const can = vi.spyOn(editor, "can");
  key();
  // As when the typed line wraps and the pane scrolls to keep the caret in view.
  act(() => void host.querySelector(".editor-pane")!.dispatchEvent(new Event("scroll")));
  pass(20);
  for (let i = 0; i < 8; i++) key();
  expect(can).not.toHaveBeenCalled();
  pass(1_000);
  expect(can).toHaveBeenCalled();
});
