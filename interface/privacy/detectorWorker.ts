import workerScript from "./screening/worker/privacyWorker.ts?worker&url";
import { invokeBytes } from "../host/invoke";
import { startModuleWorker } from "../ui/moduleWorker";
import { privacyModelPins } from "./screening";
import { startPrivacyDetector, type DetectorWorker, type LoadedDetector } from "./screening";
import type { DetectorStart } from "./privacyController";

// The window's detector: the privacy worker, started as a module worker under
// the page's content-security policy.

function blobWrappedWorker(): DetectorWorker {
  const { worker, stop } = startModuleWorker(workerScript, "korvel-privacy");
  return {
    postMessage: (message, transfer) => worker.postMessage(message, transfer ?? []),
    terminate: stop,
    set onmessage(handler) {
      worker.onmessage = handler;
    },
    get onmessage() {
      return worker.onmessage;
    },
    set onerror(handler) {
      worker.onerror = handler;
    },
    get onerror() {
      return worker.onerror as DetectorWorker["onerror"];
    },
    set onmessageerror(handler) {
      worker.onmessageerror = handler;
    },
    get onmessageerror() {
      return worker.onmessageerror;
    },
  };
}

export function startDetectorWorker({ signal, onProgress, onLost }: DetectorStart): Promise<LoadedDetector> {
  const pins = privacyModelPins();
  return startPrivacyDetector({
    createWorker: blobWrappedWorker,
    read: (file, offset, length) => invokeBytes("privacy_model_read", { file, offset, length }),
    files: pins.files.map(({ name, size, sha256 }) => ({ name, size, sha256 })),
    labels: pins.labels,
    signal,
    onProgress,
    onLost,
  });
}
