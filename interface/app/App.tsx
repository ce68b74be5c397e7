import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { hostAgent } from "../agent/agentTurn";
import { feedbackBatches } from "../agent/feedbackBatches";
import { FeedbackComposer } from "../agent/FeedbackComposer";
import { isFilingReview } from "../agent/filingReview";
import { documentMarkdown } from "../editor/changeMarkdown";
import { listen } from "../host/invoke";
import { runsInHost } from "../host/bridge";
import type { AgentPort } from "../agent/agentTurn";
import { createReviewController, defaultPrivacy, type ReviewController } from "../review/reviewController";
import { privacyControllerInstance, privacyMayBeOn } from "../privacy/privacyInstance";
import { pagePrivacyState } from "../editor/privacyState";
import { PrivacyIndicator, PrivacySelectionButtons } from "../privacy/PrivacyControls";
import { draftingTemplates } from "../review/draftingTemplates";
import { noTemplateDrafting, type TemplateDrafting } from "../session/templateTransitions";
import { newGeneratedTemplateState, templateSkeleton } from "../templates/draftingSeam";
import { ReviewWorkspace } from "../review/ReviewWorkspace";
import { useSidebarFrame } from "../review/useSidebarFrame";
import { Icon } from "../ui/icons";
import { AccountArea } from "../account/AccountArea";
import { FeedbackDialog } from "../announcements/FeedbackDialog";
import { useWhatsNew } from "../announcements/useWhatsNew";
import { WhatsNewDialog } from "../announcements/WhatsNewDialog";
import { whatsNewUnseen } from "../announcements/whatsNewFlow";
import { AUTH_REQUIRED_EVENT } from "../host/errors";
import { FEEDBACK_URL, ROADMAP_URL } from "../ui/helpLinks";
import { openLinkQuietly } from "../ui/links";
import { editorAids, type EditorAids } from "./editorAids";
import { TemplateArea } from "./templateArea";
import { officeConverters } from "../session/officeConverters";
import { formatShortcut } from "../session/fileLayer";
import { SettingsArea } from "../settings/SettingsArea";
import { useVoice, type VoiceFeature } from "../voice/feature";
import { VoiceDisclosureDialog } from "../voice/VoiceDisclosureDialog";
import { VoiceDock } from "../voice/VoiceDock";
import { VoiceStatusBadge } from "../voice/VoiceStatusBadge";
import { windowVoice } from "../voice/windowVoice";
import "../voice/voice.css";
import { UpdateDialog } from "../updates/UpdateDialog";
import { UpdateNotice } from "../updates/UpdateNotice";
import { useUpdates } from "../updates/useUpdates";
import { settingsSurfaces, useSettingsCommands } from "../settings/surfaces";
import { CrashBoundary } from "../ui/CrashBoundary";
import { pageModalOpen } from "../ui/modal";
import { useTestRenderFailure } from "../ui/testRenderFailure";
import { windowRecoveredWork } from "../session/recoveredCopy";
import { cloudSyncEnabled } from "../host/switches";
import { LibrarySync, writePauseFor } from "../library/librarySync";
import { CloudSyncControls, LibraryDocumentBar, LibraryPanel, LibraryToggle, useSyncStatus } from "../library/LibraryPanel";
import { syncCommands } from "../library/syncCommands";
import { recordUsageSignal } from "../ui/usageSignals";
import { reportError } from "../ui/errorReports";
import type { DocumentSessionController } from "../session/sessionController";
import {
  FileToolbar, SessionBanners, SessionDialogs, sessionControllerOf, sessionFileLayer, useDocumentCommands, useSessionView, welcomeActions, windowBusy,
} from "../session/SessionFrame";
import { WelcomeScreen } from "../session/WelcomeScreen";
import type { StartInput } from "./startFrame";

import { requestShow } from "../review/showFromElsewhere";
import { EditRatingPanel } from "../announcements/EditRatingPanel";
import { shareableContext } from "../announcements/editRatings";
import { useEditRatings } from "../announcements/useEditRatings";
import { feedbackScreen, ratingPrivacyGate } from "../announcements/privacyScreens";

export const DOCUMENT_MENU_EVENT = "korvel:document-menu";

/** What the session's template transitions take from drafting. */
const drafting: TemplateDrafting = {
  ...noTemplateDrafting,
  newGeneratedTemplateState: (snapshot, inputs, authoringId) => newGeneratedTemplateState(snapshot, inputs, authoringId),
  templateSkeleton,
};

export interface AppProps {
  /** The agent that answers comments; the window's own runs through the host. */
  agent?: AgentPort;
  /** What the user did on the start frame before the window took over. */
  start?: StartInput;
}

function useReviewController(agent: AgentPort | undefined): { controller: ReviewController; aids: EditorAids; voice: VoiceFeature } {
  const [made] = useState(() => {
    let created: ReviewController | null = null;
    const voice = windowVoice();
    const aids = editorAids({ documentContext: () => (created ? { controller: created, id: created.session.read().id } : null) });
    created = createReviewController({
      agent: agent ?? hostAgent,
      feedbackBatches: feedbackBatches(),
      slots: aids.slots,
      fileLayer: sessionFileLayer({ office: officeConverters, drafting }),
      templates: draftingTemplates(),
      privacy: { ...defaultPrivacy, start: () => privacyControllerInstance().start(), mode: privacyControllerInstance() },
      voice: voice.factory,
    });
    created.session.onBlank((activation) => aids.onBlankActivate(activation as never));
    return { controller: created, aids, voice: voice.feature()! };
  });
  useEffect(() => () => made.controller.destroy(), [made]);
  return made;
}

/** The window's Library, only where the shell switched Cloud Sync on. */
function useLibrary(documents: DocumentSessionController): LibrarySync | null {
  const [sync] = useState(() =>
    cloudSyncEnabled()
      ? new LibrarySync({
          commands: syncCommands(),
          documents,
          signal: recordUsageSignal,
          reportError: (error, flow) => reportError(error, { flow, handled: true }),
        })
      : null,
  );
  useEffect(() => sync?.start(), [sync]);
  return sync;
}

/** Whether the open document's writes are paused by its Library state. */
function useLibraryPaused(sync: LibrarySync | null): boolean {
  const subscribe = useCallback((listener: () => void) => sync?.subscribe(listener) ?? (() => {}), [sync]);
  return useSyncExternalStore(subscribe, () => {
    const document = sync?.getSnapshot().document;
    return document ? writePauseFor(document, false) !== null : false;
  });
}

/**
 * The window's views inside the crash screen's boundary: when one fails to
 * render, the window offers the last consistent snapshot of the document.
 */
export function WindowPage(props: AppProps) {
  return (
    <CrashBoundary recovered={windowRecoveredWork}>
      <App {...props} />
    </CrashBoundary>
  );
}

const subscribePrivacyState = (listener: () => void) => pagePrivacyState.subscribe(listener);
const readPrivacyState = () => pagePrivacyState.get();

/** The window's frame: the header with the file group and the review toggle, the banners and the document workspace. */
export function App({ agent, start }: AppProps) {
  useTestRenderFailure("window");
  const [lastMenuItem, setLastMenuItem] = useState<string | null>(null);
  useEffect(() => listen<string>(DOCUMENT_MENU_EVENT, setLastMenuItem), []);
  const { controller, aids, voice: voiceFeature } = useReviewController(agent);
  const voice = useVoice(voiceFeature);
  const sidebar = useSidebarFrame();
  const documents = sessionControllerOf(controller.session);
  useEffect(() => documents.activate(), [documents]);
  const file = useSessionView(documents);
  const editable = !file.reloading && !file.leaving;
  const library = useLibrary(documents);
  const libraryPaused = useLibraryPaused(library);
  const syncStatus = useSyncStatus(library);
  useDocumentCommands(documents, file, editable);
  useEffect(() => voiceFeature.setWritable(editable), [voiceFeature, editable]);
  const busy = useCallback(() => windowBusy(documents.getSnapshot()) || pageModalOpen(), [documents]);
  useSettingsCommands(busy);
  const { state: update, controller: updates } = useUpdates();
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  // Nothing presents itself while the user is in the middle of something.
  const announcementsBusy = useCallback(() => {
    const view = documents.getSnapshot();
    if (busy() || view.reloading || view.leaving || view.practice || controller.session.runsAtRisk() > 0) return true;
    if (updates?.getSnapshot().view.kind === "installing") return true;
    return document.querySelector(".composer-input, .floating-panel") !== null;
  }, [busy, documents, controller, updates]);
  // The dialog steps aside for the save question; an install or restart that then fails brings it back with its failure.
  const updateFailure = update.failure;
  useEffect(() => {
    if (updateFailure?.stage === "install" || updateFailure?.stage === "restart") setUpdateDialogOpen(true);
  }, [updateFailure]);
  const restartUnderWay = file.restartQueued || file.leaveStalled === "restart";
  const showUpdateDialog = updateDialogOpen || update.view.kind === "installing" || restartUnderWay;
  const closeUpdateDialog = () => {
    setUpdateDialogOpen(false);
    updates?.clearFailure();
  };
  const { state: news, flow: whatsNew } = useWhatsNew(announcementsBusy);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  // What the user writes for the Korvel team is screened with the open document, like every other text that leaves.
  const screens = useMemo(
    () => ({ rating: ratingPrivacyGate(controller.session, privacyControllerInstance()), feedback: feedbackScreen(controller.session, privacyControllerInstance()) }),
    [controller],
  );
  const ratings = useEditRatings(controller.session.read().comments, controller.session.read().id, { privacyGate: screens.rating });
  useEffect(() => controller.session.subscribe(() => ratings.setInputs(controller.session.read().comments, controller.session.read().id)), [controller, ratings]);
  const welcome = useMemo(() => welcomeActions(documents), [documents]);
  // Last of the effects: every command above listens by now.
  useEffect(() => start?.handOver(welcome), [start, welcome]);
  // Until the privacy setting is read, every agent request is refused; the frame says when it is known.
  const privacy = useSyncExternalStore(subscribePrivacyState, readPrivacyState);

  return (
    <div
      className="app"
      data-in-host={runsInHost() ? "true" : "false"}
      data-last-menu-item={lastMenuItem ?? ""}
      data-privacy={privacy}
      inert={file.leaveHeld || undefined}
    >
      <header className="app-bar">
        <span className="app-name">Korvel</span>
        <FileToolbar controller={documents} view={file} editable={editable} unresolvedQuestions={() => controller.templates.unresolvedCount()} />
        <TemplateArea controller={controller} documents={documents} view={file} editable={editable} />
        <span className="app-bar-end">
          {library && <LibraryToggle sync={library} />}
          <VoiceStatusBadge voice={voice} onOpen={() => settingsSurfaces.open("settings", busy)} />
          <UpdateNotice view={update.view} onOpen={() => setUpdateDialogOpen(true)} />
          <button
            type="button"
            className="toolbar-toggle"
            aria-label={sidebar.open ? "Hide review" : "Show review"}
            title={sidebar.open ? "Hide the review panel" : "Show the review panel"}
            aria-expanded={sidebar.open}
            onClick={() => sidebar.setOpen(!sidebar.open)}
          >
            <Icon name="panel" /> Review
          </button>
          <button
            type="button"
            className="toolbar-toggle send-feedback-btn"
            aria-label="Send feedback"
            title="Send feedback to the Korvel team: a feature request or a bug report"
            onClick={() => setFeedbackOpen(true)}
          >
            Feedback
          </button>
          <AccountArea
            onOpenSettings={() => settingsSurfaces.open("settings", busy)}
            onOpenNotices={() => settingsSurfaces.open("notices", busy)}
            settingsShortcut={formatShortcut(",")}
            onWhatsNew={whatsNew ? () => whatsNew.openManual() : undefined}
            whatsNewUnseen={whatsNewUnseen(news)}
            onTutorial={welcome.startPractice}
            onSendFeedback={() => setFeedbackOpen(true)}
            onFeedbackBoard={() => openLinkQuietly(FEEDBACK_URL)}
            onRoadmap={() => openLinkQuietly(ROADMAP_URL)}
            onCheckForUpdates={() => {
              setUpdateDialogOpen(true);
              void updates?.check({ manual: true });
            }}
            onAccountObserved={(email) => {
              whatsNew?.accountObserved(email);
              ratings.observe(email === null ? null : { email });
              if (email === null) syncStatus.accountChanged();
              else syncStatus.refresh();
            }}
          />
        </span>
      </header>
      <SessionBanners controller={documents} view={file} />
      {library && <LibraryDocumentBar sync={library} />}
      <main className="workspace">
        {file.welcome && <WelcomeScreen actions={welcome} />}
        <div className="workspace-document" hidden={file.welcome}>
          <ReviewWorkspace
            controller={controller}
            sidebar={sidebar}
            editable={editable}
            shown={!file.welcome}
            agentWritable={!libraryPaused}
            modalOpen={() => windowBusy(documents.getSnapshot())}
            reviewRequest={(submit, close) => (
              <FeedbackComposer drafts={controller.session} documentMarkdown={() => documentMarkdown(controller.editor)} submit={submit} cancel={close} />
            )}
            isFilingReview={isFilingReview}
            ratingPanel={(comment) => {
              const view = ratings.view(comment);
              if (!view) return null;
              return (
                <EditRatingPanel
                  key={view.key}
                  view={view}
                  onRate={(score) => ratings.rate(comment, score)}
                  onSendNote={(note, selection) => ratings.sendFeedback(comment, note, selection)}
                  onRemoveNote={() => ratings.removeNote(comment)}
                  onRetry={() => ratings.retry(comment)}
                  noteDraft={ratings.noteDraft(view.proposalId)}
                  onNoteDraftChange={(text) => ratings.setNoteDraft(view.proposalId, text)}
                  // Privacy mode never lets context go with a rating.
                  getContext={() => (privacyMayBeOn() ? null : shareableContext(comment))}
                  onRemoveSharedText={() => ratings.removeSharedText(comment)}
                  onOpenFeedbackBoard={() => openLinkQuietly(FEEDBACK_URL)}
                />
              );
            }}
            toolbarExtra={<PrivacyIndicator editor={controller.editor} onOpenSettings={() => settingsSurfaces.open("settings", busy)} />}
            commentButtonExtra={<PrivacySelectionButtons editor={controller.editor} />}
          />
          <VoiceDock
            phase={voice.view.phase}
            availability={voice.availability}
            muted={voice.view.muted}
            heard={voice.view.heard}
            level={voiceFeature.level}
            onStart={() => voiceFeature.start()}
            onStop={() => voiceFeature.stop()}
            onToggleMute={() => voiceFeature.setMuted(!voice.view.muted)}
          />
        </div>
        <aids.BlankFillPopover session={controller.session} />
        <aids.SpellingSuggestions editor={controller.editor} />
        {library && <LibraryPanel sync={library} canCopyIn={{ path: file.path, dirty: file.dirty }} />}
      </main>
      <SessionDialogs
        controller={documents}
        view={file}
        draftLinks={{
          show: (item) => requestShow(controller, item),
          resume: () => void controller.templates.resumeDraft(),
          keep: () => void controller.templates.keepAvailableDraft(),
        }}
      />
      <SettingsArea cloudSync={library ? <CloudSyncControls sync={library} /> : undefined} />
      {voice.disclosurePending && (
        <VoiceDisclosureDialog onAccept={() => voiceFeature.acceptDisclosureAndStart()} onCancel={() => voiceFeature.dismissDisclosure()} />
      )}
      {whatsNew && news.open && (
        <WhatsNewDialog
          key={news.open.mode}
          mode={news.open.mode}
          items={whatsNew.openItems()}
          source={news.source}
          loading={news.loading}
          fetchedAt={news.fetchedAt}
          onSeen={(ids) => whatsNew.seen(ids)}
          onClose={() => whatsNew.close()}
          onOpenLink={openLinkQuietly}
          onSignIn={() => {
            whatsNew.close();
            window.dispatchEvent(new Event(AUTH_REQUIRED_EVENT));
          }}
        />
      )}
      {feedbackOpen && <FeedbackDialog onClose={() => setFeedbackOpen(false)} ports={{ screening: screens.feedback }} />}
      {showUpdateDialog && (
        <UpdateDialog
          state={update}
          blocked={file.leaveBlocked}
          restart={{ underWay: restartUnderWay, stalled: file.leaveStalled === "restart", onQuit: () => void documents.files.destroyWindow().catch(() => {}) }}
          onCheck={() => void updates?.check({ manual: true })}
          onDownload={() => void updates?.download()}
          onCancelDownload={() => updates?.cancelDownload()}
          onInstall={() => {
            if (!updates) return;
            // The shell's save question comes up in the dialog's place; a refusal brings the dialog back with its reason.
            setUpdateDialogOpen(false);
            void documents.leaveForUpdate(updates.install).then((outcome) => outcome === "busy" && setUpdateDialogOpen(true));
          }}
          onClose={closeUpdateDialog}
        />
      )}
    </div>
  );
}
