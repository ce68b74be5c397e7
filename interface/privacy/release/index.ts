// Marks and release: the private and Not private marks and the edits that
// make them, the highlight of what a request would mask, releasing text marked
// Not private into a request, the privacy choice, and the stored assents.
// What other rooms use of it is here.

export { storageAssent } from "./assentStore";
export type { AssentStore } from "./assentStore";
export { PrivateHighlightInteraction, PrivateUnderlineLocks } from "./highlightAids";
export { pendingPrivacyChoice } from "./privacyChoice";
export { CROSSING_EVERYWHERE, MARK_PRIVATE_MESSAGES, NOT_PRIVATE_MESSAGES, PRIVATE_TERMS_RELEASE, REVOKE_MANUAL_CONSENT, applyMarkPrivate, applyNotPrivateEverywhere, clearPrivateTerms, markNotPrivate, markPrivateTerms, markTermOccurrences, notPrivateSpanAt, planMarkPrivate, planNotPrivateEverywhere, removeAllNotPrivateSpans, removeNotPrivateSpan, restorePrivacyState, revokeConsents, unmarkPrivateTerm } from "./privacyEditing";
export type { MarkPrivatePlan, NotPrivateEverywherePlan } from "./privacyEditing";
export { PrivacyHighlight, maskedRangesAt, privacyScanSummary, refreshPrivacyScan } from "./privacyHighlight";
export type { ScanSummary } from "./privacyHighlight";
export { placeReleasedFills, releaseGuard } from "./privacyRelease";
export type { ReleasePlan } from "./privacyRelease";
export { MAX_NOT_PRIVATE_SPANS, REGISTER_ATTR, blockNotPrivateRuns, blockPrivateRuns, changeReachesNotPrivate, consentBasis, documentConsentBasis, documentPrivateTerms, findTextOccurrences, followRuns, isReleasable, notPrivateRecord, uncountedNotPrivateRuns, validNotPrivateSpans } from "./privateMarks";
export { privacyReleaseFor } from "./requestRelease";
export type { PrivacyRelease } from "./requestRelease";
