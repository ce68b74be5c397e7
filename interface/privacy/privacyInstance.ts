import { useSyncExternalStore } from "react";
import { pagePrivacyState, type PrivacyStateCell } from "../editor/privacyState";
import { Channel, invoke } from "../host/invoke";
import { reportError } from "../ui/errorReports";
import { recordUsageSignal } from "../ui/usageSignals";
import { storageAssent } from "./release";
import { privacyModelPins } from "./screening";
import { PrivacyController, type DownloadProgress, type ModelStatus, type PrivacyPolicy, type PrivacyStage, type PrivacyView } from "./privacyController";

// The page's one privacy controller, wired to the host's commands, the
// device's assent record and the editor's pause flag; made on first use.

let instance: PrivacyController | null = null;

/** The stored switch from the settings the host answers. */
export async function readPrivacyPreference(readSettings: () => Promise<{ privacy_mode_enabled?: unknown } | null>): Promise<boolean> {
  const enabled = (await readSettings())?.privacy_mode_enabled;
  // Anything but a yes or no keeps the policy unknown, so nothing is sent unscreened.
  if (typeof enabled !== "boolean") throw { code: "parse", message: "The settings hold no privacy switch." };
  return enabled;
}

async function download(onProgress: (progress: DownloadProgress) => void): Promise<ModelStatus> {
  const channel = new Channel<DownloadProgress>(onProgress);
  try {
    return await invoke<ModelStatus>("privacy_model_download", { onProgress: channel });
  } finally {
    channel.close();
  }
}

/** The editor's pause flag follows the policy: remote content waits until privacy mode is known to be off. */
export function publishPolicyTo(cell: PrivacyStateCell): (policy: PrivacyPolicy) => void {
  return (policy) => cell.set(policy === null ? "unknown" : policy ? "on" : "off");
}

/** A failed stage as a crash report: the preference belongs to the settings, the rest to privacy mode. */
export function reportPrivacyFailure(error: unknown, stage: PrivacyStage): void {
  reportError(error, { flow: stage === "preference" ? "settings" : "privacy", handled: true });
}

export function privacyControllerInstance(): PrivacyController {
  if (instance) return instance;
  const pins = privacyModelPins();
  instance = new PrivacyController({
    preference: { read: () => readPrivacyPreference(() => invoke("get_settings")), write: (enabled) => invoke("set_privacy_mode_enabled", { enabled }) },
    model: {
      status: () => invoke<ModelStatus>("privacy_model_status"),
      download,
      cancelDownload: () => invoke("privacy_model_cancel_download"),
    },
    // The worker and the model code load only when privacy mode first needs them.
    startDetector: async (options) => (await import("./detectorWorker")).startDetectorWorker(options),
    assent: storageAssent(),
    revision: pins.revision,
    totalBytes: pins.files.reduce((sum, file) => sum + file.size, 0),
    now: () => Date.now(),
    signal: recordUsageSignal,
    report: reportPrivacyFailure,
    publishPolicy: publishPolicyTo(pagePrivacyState),
  });
  return instance;
}

export interface PrivacyMode extends PrivacyView {
  controller: PrivacyController;
}

/** The live privacy state and policy for screens, with the controller's actions. */
export function usePrivacyMode(controller: PrivacyController = privacyControllerInstance()): PrivacyMode {
  const view = useSyncExternalStore(controller.subscribe, controller.snapshot);
  return { ...view, controller };
}

/**
 * Calls `listener` whenever privacy mode may have come on (its policy is no
 * longer known to be off), for voice editing, which cannot be screened.
 */
export function onPrivacyMayBeOn(listener: () => void, controller: PrivacyController = privacyControllerInstance()): () => void {
  let mayBeOn = controller.policy() !== false;
  return controller.subscribe(() => {
    const now = controller.policy() !== false;
    if (now && !mayBeOn) listener();
    mayBeOn = now;
  });
}

export function privacyMayBeOn(controller: PrivacyController = privacyControllerInstance()): boolean {
  return controller.policy() !== false;
}
