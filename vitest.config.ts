import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";

// Test files of plain logic: no DOM, no global they leave set (the host
// override and fake timers go back after each test), no heap measurement.
// They run one after another in one process without a DOM, which saves each
// the start of a process and of a DOM (most of the suite's time on two cores).
// Every other file, and any new one, runs alone in a fresh process with a DOM.
const SHARED_PROCESS = [
  "interface/account/account.test.ts",
  "interface/agent/agentTools.test.ts",
  "interface/agent/agentTurn.test.ts",
  "interface/agent/feedbackPlan.test.ts",
  "interface/agent/filingReview.test.ts",
  "interface/agent/practiceAgent.test.ts",
  "interface/agent/prompts.test.ts",
  "interface/agent/replyProtocol.test.ts",
  "interface/agent/siteLocation.test.ts",
  "interface/agent/toolLoop.test.ts",
  "interface/announcements/editRatingStore.test.ts",
  "interface/announcements/editRatings.test.ts",
  "interface/announcements/whatsNewFlow.test.ts",
  "interface/announcements/whatsNewTexts.test.ts",
  "interface/changes/wordDiff.test.ts",
  "interface/editor/limits.test.ts",
  "interface/editor/onePassLexer.test.ts",
  "interface/editor/privacyState.test.ts",
  "interface/formats/contentHash.test.ts",
  "interface/formats/office/officePackage.test.ts",
  "interface/formats/office/slides.test.ts",
  "interface/formats/office/templateSources.test.ts",
  "interface/formats/office/wordExport.test.ts",
  "interface/formats/office/wordImport.test.ts",
  "interface/formats/templateDirectives.test.ts",
  "interface/formats/templateFile.test.ts",
  "interface/formats/templateRecord.test.ts",
  "interface/privacy/masking/maskDocument.test.ts",
  "interface/privacy/masking/maskText.test.ts",
  "interface/privacy/masking/outgoingGuard.test.ts",
  "interface/privacy/masking/placeholders.test.ts",
  "interface/privacy/masking/privacyErrors.test.ts",
  "interface/privacy/masking/privacyMasker.test.ts",
  "interface/privacy/masking/privacyVault.test.ts",
  "interface/privacy/masking/termSearch.test.ts",
  "interface/privacy/privacyController.test.ts",
  "interface/privacy/release/markPrivateTerms.test.ts",
  "interface/privacy/release/privacyRelease.test.ts",
  "interface/privacy/release/runIndex.test.ts",
  "interface/privacy/screening/byteSizes.test.ts",
  "interface/privacy/screening/patternRecognisers.test.ts",
  "interface/privacy/screening/privacyDetector.test.ts",
  "interface/privacy/screening/worker/screening.test.ts",
  "interface/review/QuestionCard.test.ts",
  "interface/review/choices.test.ts",
  "interface/review/feedbackPrivacy.test.ts",
  "interface/review/replyPrivacy.test.ts",
  "interface/review/sidebarModel.test.ts",
  "interface/session/fileLayer.test.ts",
  "interface/session/officeConverters.test.ts",
  "interface/templates/deriveTemplate.test.ts",
  "interface/templates/draftDocument.test.ts",
  "interface/templates/draftLedger.test.ts",
  "interface/templates/draftPlan.test.ts",
  "interface/templates/draftPrompts.test.ts",
  "interface/templates/draftReplies.test.ts",
  "interface/templates/draftRuns.test.ts",
  "interface/templates/questionOperations.test.ts",
  "interface/templates/revisionQuestions.test.ts",
  "interface/templates/templateStatus.test.ts",
  "interface/updates/updateController.test.ts",
  "interface/voice/controller.test.ts",
  "interface/voice/orbMotion.test.ts",
  "interface/voice/speech.test.ts",
  "tools/thirdPartyNotices.test.ts",
];

export default defineConfig({
  define: { __KORVEL_HELP_LINKS__: readFileSync("config/help-links.json", "utf8") },
  test: {
    setupFiles: ["interface/testSetup.ts"],
    // A loaded or two-core machine can take seconds for one editor test; a slow test is not a failure.
    testTimeout: 60_000,
    projects: [
      {
        extends: true,
        test: {
          name: "page",
          include: ["interface/**/*.test.ts", "interface/**/*.test.tsx", "tools/**/*.test.ts"],
          exclude: SHARED_PROCESS,
          environment: "happy-dom",
        },
      },
      {
        extends: true,
        test: { name: "logic", include: SHARED_PROCESS, environment: "node", isolate: false },
      },
    ],
  },
});
