// Screening: the detector on the page and its worker (worker/), the pattern
// recognisers and the detection policy, the blocks a change touched, and the
// screening model's pins and sizes. What other rooms use of it is here.

export { formatByteSize, progressPercent } from "./byteSizes";
export { blocksMarkedOrWritten, touchedBlocks, writtenRanges } from "./changedBlocks";
export { privacyModelPins } from "./modelPins";
export type { PrivacyModelPins } from "./modelPins";
export { startPrivacyDetector } from "./privacyDetector";
export type { DetectorWorker, LoadedDetector, PrivacyDetectorLostError } from "./privacyDetector";
