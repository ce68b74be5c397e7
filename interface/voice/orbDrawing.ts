import type { ButtonVisual } from "./labels";

// The voice button's picture: a sphere of dots inside a round body, with a
// microphone of dots over it; the field swells with the microphone's level.

export const BUTTON_SIZE = 36;
export const BUTTON_MARGIN = 6;

interface Palette {
  ink: string;
  muted: string;
  paper: string;
  button: string;
  tint: string;
  outline: string;
  shadow: string;
}

const rgb = (r: number, g: number, b: number) => `rgb(${r}, ${g}, ${b})`;

export const PALETTES: Record<"light" | "dark", Palette> = {
  light: {
    ink: rgb(32, 29, 24), muted: rgb(122, 116, 106), paper: rgb(255, 254, 251), button: rgb(234, 230, 220),
    tint: rgb(243, 240, 233), outline: rgb(217, 212, 201), shadow: "rgba(60, 50, 30, 0.18)",
  },
  dark: {
    ink: rgb(240, 235, 227), muted: rgb(154, 146, 132), paper: rgb(31, 28, 23), button: rgb(44, 40, 33),
    tint: rgb(41, 37, 31), outline: rgb(69, 64, 56), shadow: "rgba(0, 0, 0, 0.45)",
  },
};

const TILT_COS = Math.cos(0.45);
const TILT_SIN = Math.sin(0.45);

const BAND_COLOURS = ["#d9694a", "#e2a23b", "#8fb35a", "#3fa7a0", "#4a86d9", "#7a64d4", "#c35a9a"];

interface Dot {
  lat: number;
  lon: number;
  band: number;
}

// 120 faint dots spread over the sphere, 7 coloured bands of 54 dots.
const FIELD: Dot[] = (() => {
  const dots: Dot[] = [];
  const golden = Math.PI * (3 - Math.sqrt(5));
  for (let i = 0; i < 120; i++) {
    const y = 1 - (2 * (i + 0.5)) / 120;
    dots.push({ lat: Math.asin(y), lon: i * golden, band: -1 });
  }
  for (let band = 0; band < 7; band++) {
    const lat = ((band - 3) / 3.6) * (Math.PI / 2);
    for (let i = 0; i < 54; i++) dots.push({ lat, lon: (i / 54) * Math.PI * 2, band });
  }
  return dots;
})();

// 92 dots: the capsule's outline, its stand and its foot.
const GLYPH: { x: number; y: number }[] = (() => {
  const points: { x: number; y: number }[] = [];
  for (let i = 0; i < 40; i++) {
    const t = (i / 40) * Math.PI * 2;
    points.push({ x: Math.cos(t) * 0.16, y: -0.12 + Math.sin(t) * 0.26 });
  }
  for (let i = 0; i < 28; i++) {
    const t = Math.PI * (i / 27);
    points.push({ x: Math.cos(t) * 0.27, y: 0.04 + Math.sin(t) * 0.22 });
  }
  for (let i = 0; i < 12; i++) points.push({ x: 0, y: 0.27 + (i / 11) * 0.12 });
  for (let i = 0; i < 12; i++) points.push({ x: -0.15 + (i / 11) * 0.3, y: 0.4 });
  return points;
})();

// The field stands still: it moves only with the level, so a steady level
// costs no drawing at all.
export interface OrbFrame {
  visual: ButtonVisual;
  level: number;
  /** 0..1: how far the colours have come in (listening), or gone out. */
  bloom: number;
  theme: "light" | "dark";
}

/** What the voice button's drawing worker is sent: its canvas once, then sizes and frames. */
export type ToOrbWorker = { canvas: OffscreenCanvas } | { pixels: number } | { scale: number; frame: OrbFrame };

type OrbContext = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export function drawVoiceButton(context: OrbContext, scale: number, frame: OrbFrame): void {
  const palette = PALETTES[frame.theme];
  const full = BUTTON_SIZE + 2 * BUTTON_MARGIN;
  context.setTransform(scale, 0, 0, scale, 0, 0);
  context.clearRect(0, 0, full, full);
  const centre = full / 2;
  const radius = BUTTON_SIZE / 2;
  context.save();
  context.shadowColor = palette.shadow;
  context.shadowBlur = 4;
  context.beginPath();
  context.arc(centre, centre, radius, 0, Math.PI * 2);
  context.fillStyle = frame.visual === "idle" ? palette.button : palette.tint;
  context.fill();
  context.restore();
  context.lineWidth = 1;
  context.strokeStyle = palette.outline;
  context.stroke();

  const gain = frame.visual === "listening" ? 1 + 0.9 * frame.level : 1;
  const size = (frame.visual === "listening" ? 1 + 0.035 * frame.level : 1) * radius * 0.78;
  for (const dot of FIELD) {
    const wave = Math.sin(dot.lat * 3) * 0.06 * gain;
    const lon = dot.lon;
    const r = size * (1 + wave);
    const x = Math.cos(dot.lat) * Math.sin(lon);
    const flatZ = Math.cos(dot.lat) * Math.cos(lon);
    // Tilted towards the viewer, so the bands read as rings round the sphere.
    const y = Math.sin(dot.lat) * TILT_COS - flatZ * TILT_SIN;
    const z = Math.sin(dot.lat) * TILT_SIN + flatZ * TILT_COS;
    if (z < -0.2) continue;
    const px = centre + x * r;
    const py = centre - y * r;
    const faint = dot.band < 0;
    context.globalAlpha = (faint ? 0.25 : 0.85 * frame.bloom) * (0.45 + 0.55 * Math.max(0, z));
    if (context.globalAlpha <= 0.01) continue;
    context.fillStyle = faint ? palette.muted : BAND_COLOURS[dot.band]!;
    context.beginPath();
    context.arc(px, py, faint ? 0.55 : 0.7, 0, Math.PI * 2);
    context.fill();
  }
  context.globalAlpha = frame.visual === "processing" ? 0 : 1;
  if (context.globalAlpha > 0) {
    context.fillStyle = palette.ink;
    for (const point of GLYPH) {
      context.beginPath();
      context.arc(centre + point.x * radius, centre + point.y * radius, 0.6, 0, Math.PI * 2);
      context.fill();
    }
  }
  context.globalAlpha = 1;
}
