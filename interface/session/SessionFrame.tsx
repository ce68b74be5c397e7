import { useEffect, useState, useSyncExternalStore } from "react";
import { IncompleteExportDialog } from "../templates/IncompleteExportDialog";
import type { DraftItem } from "../templates/assessDraft";
import { TemplateFromDocumentDialog } from "./TemplateFromDocumentDialog";
import { templateFlowOf, thisDocumentRefusal } from "./templateFromDocument";
import type { FileLayerFactory } from "./fileOperations";
import type { DocumentSession } from "./documentSession";
import { Icon } from "../ui/icons";
import { pageModalOpen } from "../ui/modal";
import { LeaveNotice, RecoveryDialog, UnsavedWorkDialog, WordImportDialog, openDialogNames } from "./dialogs";
import { OPEN_RECENT_EVENT, baseName, formatShortcut } from "./fileLayer";
import { ExportMenu, NewMenu, OpenRecentMenu, SaveOptionsMenu } from "./menus";
import { DocumentSessionController } from "./sessionController";
import type { SessionControllerOptions, SessionView } from "./sessionCore";
import type { WelcomeActions } from "./WelcomeScreen";

// The window's document shell: the File group of the toolbar with the status,
// the banners, the welcome screen, the dialogs, and the native menu's and the
// keyboard's way to the session controller.

const controllers = new WeakMap<DocumentSession, DocumentSessionController>();

/** The review controller's file layer: it makes the session controller and keeps it on the session. */
export function sessionFileLayer(options: Omit<SessionControllerOptions, "session" | "resetForDocument"> = {}): FileLayerFactory {
  return (session, resetForDocument) => {
    const controller = new DocumentSessionController({ ...options, session, resetForDocument });
    controllers.set(session, controller);
    return {
      newDocument: () => controller.newDocument(),
      open: () => controller.open(),
      save: async () => void (await controller.save()),
      saveCopy: async () => void (await controller.saveCopy()),
      insertImage: () => controller.insertImage(),
    };
  };
}

export function sessionControllerOf(session: DocumentSession): DocumentSessionController {
  const controller = controllers.get(session);
  if (!controller) throw new Error("The session has no document controller.");
  return controller;
}

export function useSessionView(controller: DocumentSessionController): SessionView {
  return useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    controller.getSnapshot,
  );
}

const PRACTICE_UNSAVED = "The practice document isn't saved";

/** Whether a dialog or leave owns the window, so menu items and shortcuts wait. */
export function windowBusy(view: SessionView): boolean {
  return view.pendingOpen !== null || view.pendingClose || view.pendingImport !== null || view.pendingExport !== null || view.recoveries.length > 0 || view.leaveHeld;
}

/** Whether the document commands wait: a step of the session or any dialog of the page is up. */
function commandsHeld(controller: DocumentSessionController): boolean {
  return windowBusy(controller.getSnapshot()) || pageModalOpen();
}

/** A document item of the native menu; nothing while a dialog or leave owns the window. */
export function runDocumentMenuItem(controller: DocumentSessionController, item: string): void {
  if (commandsHeld(controller)) return;
  if (item === "document-new") void controller.newDocument();
  else if (item === "document-open") void controller.open();
  else if (item === "document-save") void controller.save();
  else if (item === "document-copy") void controller.saveCopy();
  else if (item === "document-recent") openRecentMenu();
}

const openRecentMenu = () => window.dispatchEvent(new Event(OPEN_RECENT_EVENT));

/** The native menu's document items and the keyboard shortcuts. */
export function useDocumentCommands(controller: DocumentSessionController, view: SessionView, editable: boolean): void {
  useEffect(() => {
    const busy = () => commandsHeld(controller);
    const canSave = () => {
      const now = controller.getSnapshot();
      return !now.reloading && (editable || now.dirty);
    };
    const removeMenu = controller.files.onDocumentMenu((item) => runDocumentMenuItem(controller, item));
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || busy()) return;
      const key = event.key.toLowerCase();
      let run: (() => unknown) | null = null;
      if (key === "n" && !event.shiftKey) run = () => controller.newDocument();
      else if (key === "o") run = event.shiftKey ? openRecentMenu : () => controller.open();
      else if (key === "s" && event.shiftKey) run = () => controller.saveCopy();
      else if (key === "s" && canSave()) run = () => controller.save();
      else if (key === "s") run = () => undefined;
      if (!run) return;
      event.preventDefault();
      void run();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      removeMenu();
      window.removeEventListener("keydown", onKey);
    };
  }, [controller, editable]);
  void view;
}

function documentName(view: SessionView): string {
  return view.path ? baseName(view.path).replace(/\.mdann$/i, "") : view.displayName;
}

/** The toolbar's File group: the New menu, Open with Open Recent, Save with its options, Export, and the status. */
export function FileToolbar({ controller, view, editable, unresolvedQuestions }: {
  controller: DocumentSessionController;
  view: SessionView;
  editable: boolean;
  /** The drafted document's open template questions, for the export note. */
  unresolvedQuestions?: () => number;
}) {
  const saveDisabled = view.practice || view.reloading || (!editable && !view.dirty);
  const recoveryShown = view.recoveryAt !== null && (view.dirty || view.hasDrafts);
  return (
    <div className="file-group" role="group" aria-label="File">
      <NewMenu
        shortcut={formatShortcut("N")}
        refusal={thisDocumentRefusal(view)}
        actions={{
          newDocument: () => void controller.newDocument(),
          newTemplate: () => void controller.newTemplate(),
          templateFromThisDocument: () => templateFlowOf(controller).fromThisDocument(),
          templateFromAnotherDocument: () => void templateFlowOf(controller).fromAnotherDocument(),
        }}
      />
      <button type="button" className="tool-button" title={`Open (${formatShortcut("O")})`} onClick={() => void controller.open()}>
        Open
      </button>
      <OpenRecentMenu
        files={controller.files}
        openPath={(path) => void controller.openPath(path)}
        shortcut={formatShortcut("O", undefined, true)}
        editTemplate={() => void controller.openTemplateForEditing()}
      />
      <button
        type="button"
        className="tool-button"
        title={view.practice ? PRACTICE_UNSAVED : `Save (${formatShortcut("S")})`}
        disabled={saveDisabled}
        onClick={() => void controller.save()}
      >
        Save
      </button>
      <SaveOptionsMenu saveCopy={() => void controller.saveCopy()} shortcut={formatShortcut("S", undefined, true)} disabled={view.practice} reason={PRACTICE_UNSAVED} />
      <ExportMenu
        view={view}
        unresolvedQuestions={unresolvedQuestions}
        actions={{
          exportMd: () => void controller.exportMd(),
          exportTemplate: () => void controller.exportTemplate(),
          exportDocx: () => void controller.exportDocx(),
          exportPptx: () => void controller.exportPptx(),
        }}
      />
      {!view.welcome && (
        <>
          <span className="document-name" title={view.path ?? undefined}>{documentName(view)}</span>
          <span className="save-status" role="status">{view.saveStatus}</span>
        </>
      )}
      {recoveryShown && (
        <span className="recovery-saved" title={`Last checkpoint: ${new Date(view.recoveryAt!).toLocaleTimeString()}`}>Recovery saved</span>
      )}
    </div>
  );
}

function Banner({ kind, children, onDismiss }: { kind: "error" | "notice" | "report"; children: React.ReactNode; onDismiss: () => void }) {
  return (
    <div className={`banner banner-${kind}`} role={kind === "error" ? "alert" : "status"}>
      <div className="banner-body">{children}</div>
      <button type="button" className="icon-button" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
        <Icon name="close" />
      </button>
    </div>
  );
}

export function SessionBanners({ controller, view }: { controller: DocumentSessionController; view: SessionView }) {
  const parked = view.pendingTemplate;
  return (
    <>
      {view.error && (
        <Banner kind="error" onDismiss={() => controller.clearError()}>
          <span>{view.error}</span>
          <span className="button-row">
            <button type="button" className="button small" onClick={() => void controller.save()}>Retry</button>
            <button type="button" className="button small" onClick={() => void controller.saveCopy()}>Save a copy</button>
            {view.externalConflict && <button type="button" className="button small" onClick={() => void controller.reload()}>Reload</button>}
          </span>
        </Banner>
      )}
      {view.notice && <Banner kind="notice" onDismiss={() => controller.clearNotice()}>{view.notice}</Banner>}
      {view.report && (
        <Banner kind="report" onDismiss={() => controller.clearReport()}>
          <strong>{view.report.title}</strong>
          <ul className="report-lines">
            {view.report.warnings.map((warning, i) => (
              <li key={i}>{warning.message}{warning.count > 1 ? ` (${warning.count})` : ""}</li>
            ))}
          </ul>
        </Banner>
      )}
      {parked && (
        <Banner kind="notice" onDismiss={() => controller.dismissPendingTemplate(parked.id)}>
          <span>{parked.displayName} is a template{parked.runnable ? "" : " that needs fixing before it can draft a document"}.</span>
          <button type="button" className="button small" onClick={() => void controller.editPendingTemplate(parked.id)}>Edit template</button>
        </Banner>
      )}
    </>
  );
}

/** What the welcome screen's buttons run in the window. */
export function welcomeActions(controller: DocumentSessionController): WelcomeActions {
  return {
    newDocument: () => void controller.newDocument(),
    open: () => void controller.open(),
    trySample: () => void controller.trySample(),
    startPractice: () => void controller.startPractice(),
  };
}

function TemplateFlowDialog({ controller }: { controller: DocumentSessionController }) {
  const flow = templateFlowOf(controller);
  const state = useSyncExternalStore(flow.subscribe, flow.snapshot);
  if (!state) return null;
  return (
    <TemplateFromDocumentDialog
      state={state}
      actions={{
        modeChange: (mode) => flow.setMode(mode),
        create: () => void flow.create(),
        startAgain: () => void flow.startAgain(),
        cancel: () => flow.cancel(),
      }}
    />
  );
}

/**
 * Whichever dialog the session has up: recovery first, then the Word import, the open or close question, the leave notice,
 * and last the template-from-document preview, which waits behind them.
 */
/** What the export check of a drafted document reaches beyond the session: the review's showing and drafting. */
export interface DraftExportLinks {
  show(item: DraftItem): void;
  resume(): void;
  keep(): void;
}

function PendingExportDialog({ controller, view, links }: { controller: DocumentSessionController; view: SessionView; links?: DraftExportLinks }) {
  const [notice, setNotice] = useState<string | null>(null);
  const pending = view.pendingExport!;
  const leaveFor = (then: () => void) => () => {
    controller.cancelExport();
    then();
  };
  return (
    <IncompleteExportDialog
      assessment={pending.assessment}
      notice={notice}
      onShow={(item) => leaveFor(() => links?.show(item))()}
      {...(links ? { onResume: leaveFor(links.resume), onKeep: leaveFor(links.keep) } : {})}
      onExport={() =>
        void controller.confirmExport().then((outcome) => {
          if (outcome === "changed") setNotice("The draft changed while this was open. Check the list again before exporting.");
        })
      }
      onCancel={() => controller.cancelExport()}
    />
  );
}

export function SessionDialogs({ controller, view, draftLinks }: { controller: DocumentSessionController; view: SessionView; draftLinks?: DraftExportLinks }) {
  const failure = view.path !== null && view.error !== null;
  if (view.leaveStalled === "close") return <LeaveNotice onQuit={() => void controller.quitHeldClose()} />;
  if (view.recoveries.length > 0) {
    return (
      <RecoveryDialog
        entries={view.recoveries}
        onRestore={(entry) => void controller.restoreRecovery(entry)}
        onDiscard={(id) => void controller.discardRecovery(id)}
        onLater={() => controller.laterRecovery()}
      />
    );
  }
  if (view.pendingImport) {
    return (
      <WordImportDialog
        pending={view.pendingImport}
        onImport={(importComments) => void controller.confirmImport({ importComments })}
        onCancel={() => controller.cancelImport()}
      />
    );
  }
  if (view.pendingOpen !== null) {
    const names = openDialogNames(view.pendingOpen, view.path);
    return (
      <UnsavedWorkDialog
        currentName={names.currentName}
        incoming={names.incoming}
        forUpdate={false}
        drafting={names.drafting ? (view.draftGuardSubject ?? "document") : null}
        failure={failure}
        onChoose={(choice) => void controller.confirmOpen(failure && choice === "discard" ? "save" : choice)}
        onCancel={() => controller.cancelOpen()}
      />
    );
  }
  if (view.pendingClose) {
    return (
      <UnsavedWorkDialog
        currentName={view.path ? baseName(view.path) : null}
        incoming={null}
        forUpdate={view.pendingCloseFor === "update"}
        drafting={null}
        failure={failure}
        onChoose={(choice) => void controller.confirmClose(choice)}
        onCancel={() => controller.cancelClose()}
      />
    );
  }
  if (view.pendingExport) return <PendingExportDialog controller={controller} view={view} {...(draftLinks ? { links: draftLinks } : {})} />;
  return <TemplateFlowDialog controller={controller} />;
}
