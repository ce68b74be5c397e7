import { drawVoiceButton, type ToOrbWorker } from "./orbDrawing";

// The voice button's drawing worker. The page's first canvas drawing waits
// while the GPU process sets up a context for it; drawn here, that wait stays
// off the page's main thread while the window starts.

interface WorkerScope {
  addEventListener(type: "message", listener: (event: MessageEvent<ToOrbWorker>) => void): void;
}

let canvas: OffscreenCanvas | null = null;
let context: OffscreenCanvasRenderingContext2D | null = null;

(globalThis as unknown as WorkerScope).addEventListener("message", ({ data }) => {
  if ("canvas" in data) {
    canvas = data.canvas;
    context = canvas.getContext("2d");
  } else if ("pixels" in data) {
    if (canvas) canvas.width = canvas.height = data.pixels;
  } else if (context) drawVoiceButton(context, data.scale, data.frame);
});
