// Masking and the outgoing guard: placeholders and the document's vault, the
// term search, masking one text and the document, the masker a request holds,
// the guard over what leaves the machine with its views of a text, and the
// privacy errors. What other rooms use of it is here.

export { blockText, maskDocumentBlocks, maskDocumentMarkdown, maskedDocumentMarkdown, MaskedWriting, replaceInBlocks, replaceInBlocksOver, replaceMaskedSpans, unescapePlaceholders } from "./maskDocument";
export type { MaskedBlock, Replacement } from "./maskDocument";
export { screenSpans } from "./maskText";
export type { DetectedSpan, MaskSpan, PrivacyDetector } from "./maskText";
export { containsProtectedText, guardMessages, newToolCallId } from "./outgoingGuard";
export type { GuardedMessage, ReleasedRange } from "./outgoingGuard";
export { findPlaceholders, hasPlaceholder, isPiiKind, placeholderFor, placeholderPattern, privacyKindLabel } from "./placeholders";
export { PrivacyDetectorError, PrivacyLeakError, PrivacyReleaseError, PrivacyUnavailableError, isPrivacyBlock, isPrivacyError, privacyBlockReason, reviewBlockReason } from "./privacyErrors";
export type { PrivacyControllerState } from "./privacyErrors";
export { assertPrivacyUnchanged, maskJsonText, maskToolTurn, privacyGateFor, privacyScanSource, screenToolCalls } from "./privacyMasker";
export type { MaskedDocument, PrivacyMasker, PrivacyModeSource, PrivacyScanSource } from "./privacyMasker";
export { PrivacyVault } from "./privacyVault";
export { requestStaleness } from "./requestStaleness";
export type { RequestStaleness } from "./requestStaleness";
export { isWholeWord, normalizeManualTerm } from "./termSearch";
export { textViews } from "./textViews";
