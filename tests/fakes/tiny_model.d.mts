// Types of the tiny screening model's writer, for the page's TypeScript tests.
export interface TinyPins {
  repository: string;
  revision: string;
  labels: string[];
  files: { name: "model" | "tokenizer"; hubPath: string; size: number; sha256: string }[];
  notices: { title: string; licence: string; source: string; text: string }[];
}

export const TINY_REPOSITORY: string;
export const TINY_REVISION: string;
export const TINY_LABELS: string[];
export const TINY_NOTICES: TinyPins["notices"];

export function writeTinyModel(dir: string): {
  model: string;
  tokenizer: string;
  pinsFile: string;
  pins: TinyPins;
  modelBytes: Uint8Array;
  tokenizerBytes: Uint8Array;
};

export function hubTarget(pins: TinyPins, file: string): string;
