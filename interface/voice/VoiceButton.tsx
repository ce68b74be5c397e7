import { useEffect, useRef } from "react";
import type { VoicePhase } from "./controller";
import type { ButtonVisual } from "./labels";
import { BUTTON_MARGIN, BUTTON_SIZE, drawVoiceButton } from "./orbDrawing";

const BLOOM_S = 0.4;

function currentTheme(): "light" | "dark" {
  return document.documentElement.dataset.theme === "dark" ? "dark" : "light";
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
  const state = useRef({ visual, level, shown: 0, bloom: visual === "listening" ? 1 : 0, frame: 0, last: 0 });
  state.current.visual = visual;
  state.current.level = level;

  useEffect(() => {
    const element = canvas.current;
    const context = element?.getContext("2d");
    if (!element || !context) return;
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    const scale = Math.min(2, window.devicePixelRatio || 1);
    const full = BUTTON_SIZE + 2 * BUTTON_MARGIN;
    element.width = Math.round(full * scale);
    element.height = Math.round(full * scale);
    const s = state.current;
    const tick = (time: number) => {
      const step = s.last === 0 ? 0 : Math.min(0.05, (time - s.last) / 1000);
      s.last = time;
      const reading = s.visual === "listening" ? s.level() : 0;
      if (reduced) s.shown = s.visual === "listening" ? 0.55 : 0;
      else {
        const tau = reading > s.shown ? 0.05 : 0.2;
        s.shown += (reading - s.shown) * (1 - Math.exp(-step / tau));
      }
      const target = s.visual === "listening" || s.visual === "processing" ? 1 : 0;
      s.bloom = reduced ? target : s.bloom + Math.sign(target - s.bloom) * Math.min(Math.abs(target - s.bloom), step / BLOOM_S);
      drawVoiceButton(context, scale, { time: reduced ? 0 : time / 1000, visual: s.visual, level: s.shown, bloom: s.bloom, theme: currentTheme() });
      const settled = s.bloom === target && s.visual === "idle" && s.shown < 0.001;
      s.frame = settled ? 0 : requestAnimationFrame(tick);
    };
    const wake = () => {
      if (s.frame === 0) {
        s.last = 0;
        s.frame = requestAnimationFrame(tick);
      }
    };
    wake();
    const observer = new MutationObserver(wake);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => {
      observer.disconnect();
      cancelAnimationFrame(s.frame);
      s.frame = 0;
    };
  }, [visual]);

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
