// The screening model's pins as the page knows them: the same file the host
// embeds, or, in korvel-dev, the test pins the shell hands over in the bridge.
import shipped from "../../../config/privacy-model.json";

export interface PinnedModelFile {
  name: "model" | "tokenizer";
  hubPath: string;
  size: number;
  sha256: string;
}

export interface PrivacyModelPins {
  repository: string;
  revision: string;
  labels: string[];
  files: PinnedModelFile[];
  notices: { title: string; licence: string; source: string; text: string }[];
}

declare global {
  interface Window {
    korvelTestPrivacyPins?: PrivacyModelPins;
  }
}

export function privacyModelPins(): PrivacyModelPins {
  const injected = typeof window === "undefined" ? undefined : window.korvelTestPrivacyPins;
  return injected ?? (shipped as PrivacyModelPins);
}

