import { useEffect, useRef, useState } from "react";
import type { VoicePhase } from "./controller";
import type { ButtonVisual } from "./labels";
import orbWorkerScript from "./orbWorker.ts?worker&url";
import { startModuleWorker } from "../ui/moduleWorker";
import { BUTTON_MARGIN, BUTTON_SIZE, drawVoiceButton, type OrbFrame, type ToOrbWorker } from "./orbDrawing";
import { advanceOrb, initialMotion } from "./orbMotion";

function currentTheme(): "light" | "dark" {
  return document.documentElement.dataset.theme === "dark" ? "dark" : "light";
}

/** Where the button's picture is drawn: its canvas, sized in device pixels. */
interface OrbSurface {
  resize(pixels: number): void;
  draw(scale: number, frame: OrbFrame): void;
  stop(): void;
}

/**
 * The canvas handed to a drawing worker where the engine can (the window), so
 * the GPU context a canvas needs is set up off the main thread; else drawn here.
 */
function orbSurface(element: HTMLCanvasElement): OrbSurface | null {
  if (typeof element.transferControlToOffscreen === "function" && typeof Worker === "function") {
    const offscreen = element.transferControlToOffscreen();
    const { worker, stop } = startModuleWorker(orbWorkerScript, "korvel-voice-button");
    const send = (message: ToOrbWorker, transfer: Transferable[] = []) => worker.postMessage(message, transfer);
    send({ canvas: offscreen }, [offscreen]);
    return { resize: (pixels) => send({ pixels }), draw: (scale, frame) => send({ scale, frame }), stop };
  }
  const context = element.getContext("2d");
  if (!context) return null;
  return {
    resize: (pixels) => {
      element.width = element.height = pixels;
    },
    draw: (scale, frame) => drawVoiceButton(context, scale, frame),
    stop: () => {},
  };
}

/** The round microphone button with its level animation. */
export function VoiceButton({ visual, level, label, pressed, disabled, onPress, onCancel, phase }: {
  visual: ButtonVisual;
  level: () => number;
  label: string;
  pressed: boolean;
  disabled: boolean;
  onPress: () => void;
  onCancel: () => void;
  phase: VoicePhase;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const motion = useRef(initialMotion(visual));
  const levelRef = useRef(level);
  levelRef.current = level;
  // A canvas can be handed to a worker once: one surface for the element's life.
  const surfaceRef = useRef<OrbSurface | null>(null);
  useEffect(() => () => surfaceRef.current?.stop(), []);
  // Drawn from the first time the button is on screen: behind the welcome
  // screen it would be drawn for nobody, its worker's start part of the window's.
  const [seen, setSeen] = useState(() => typeof IntersectionObserver !== "function");
  useEffect(() => {
    const element = canvas.current;
    if (seen || !element) return;
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((entry) => entry.isIntersecting)) return;
      observer.disconnect();
      setSeen(true);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [seen]);

  useEffect(() => {
    if (!seen) return;
    const element = canvas.current;
    if (element) surfaceRef.current ??= orbSurface(element);
    const surface = surfaceRef.current;
    if (!surface) return;
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    const scale = Math.min(2, window.devicePixelRatio || 1);
    const full = BUTTON_SIZE + 2 * BUTTON_MARGIN;
    surface.resize(Math.round(full * scale));
    const m = motion.current;
    m.drawn = "";
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let last = 0;
    const tick = () => {
      frame = 0;
      timer = undefined;
      const now = performance.now();
      const step = last === 0 ? 0 : (now - last) / 1000;
      last = now;
      const theme = currentTheme();
      const { draw, next } = advanceOrb(m, { visual, reading: visual === "listening" ? levelRef.current() : 0, step, reduced, theme });
      if (draw) surface.draw(scale, { visual, level: m.shown, bloom: m.bloom, theme });
      if (next === null) last = 0;
      else if ("frame" in next) frame = requestAnimationFrame(tick);
      else timer = setTimeout(() => (frame = requestAnimationFrame(tick)), next.afterMs);
    };
    const wake = () => {
      if (frame === 0 && timer === undefined) frame = requestAnimationFrame(tick);
    };
    wake();
    const observer = new MutationObserver(() => {
      m.drawn = "";
      wake();
    });
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [visual, seen]);

  const full = BUTTON_SIZE + 2 * BUTTON_MARGIN;
  return (
    <button
      type="button"
      className={`voice-button voice-button-${visual}`}
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      disabled={disabled || phase === "stopping"}
      onClick={onPress}
      onKeyDown={(event) => {
        if (event.key === "Escape" && visual !== "idle") {
          event.preventDefault();
          onCancel();
        }
      }}
    >
      <canvas ref={canvas} style={{ width: full, height: full }} aria-hidden="true" />
    </button>
  );
}
