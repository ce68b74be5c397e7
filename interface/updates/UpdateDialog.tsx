import type { ReactNode } from "react";
import { Modal } from "../ui/ModalDialog";
import { describeUpdateFailure, downloadPercent, failureDetail, formatMegabytes, type UpdateControllerState } from "./updateView";
import "./updates.css";

/** What the document shell reports of leaving for an update. */
export interface UpdateRestartReport {
  underWay: boolean;
  stalled: boolean;
  onQuit: () => void;
}

export interface UpdateDialogProps {
  state: UpdateControllerState;
  /** Why the document shell refused to leave, if it did. */
  blocked: string | null;
  restart: UpdateRestartReport;
  onCheck: () => void;
  onDownload: () => void;
  onCancelDownload: () => void;
  onInstall: () => void;
  onClose: () => void;
}

interface Content {
  title: string;
  text: ReactNode;
  buttons: { label: string; primary?: boolean; run: () => void }[];
}

function contentOf(props: UpdateDialogProps): Content {
  const { state, restart, onCheck, onDownload, onCancelDownload, onInstall, onClose } = props;
  const view = state.view;
  const v = state.currentVersion ? `You have version ${state.currentVersion}.` : "";
  const close = (label: string) => ({ label, run: onClose });
  if (restart.underWay) {
    const r = view.kind === "restartPending" ? `Korvel ${view.version} is installed. ` : "";
    return restart.stalled
      ? {
          title: "Korvel is still restarting",
          text: `${r}Editing stays locked because the restart can’t be called off now. If Korvel doesn’t restart, quit it. Korvel may open again by itself to finish the update; if it doesn’t, open it yourself.`,
          buttons: [{ label: "Quit Korvel", primary: true, run: restart.onQuit }],
        }
      : { title: "Restarting Korvel…", text: `${r}Korvel is restarting to finish the update. Editing is locked because the restart can’t be called off now.`, buttons: [] };
  }
  switch (view.kind) {
    case "unavailable":
      return { title: "Updates", text: view.reason, buttons: [close("Close")] };
    case "idle":
      return { title: "Software update", text: v, buttons: [close("Close"), { label: "Check for updates", primary: true, run: onCheck }] };
    case "checking":
      return { title: "Checking for updates…", text: v, buttons: [close("Close")] };
    case "upToDate":
      return { title: "Korvel is up to date", text: `${v} It is the newest version available.`, buttons: [close("Close"), { label: "Check again", run: onCheck }] };
    case "notPublished":
      return {
        title: "No updates published yet",
        text: `${v} The update service has no release to offer yet; Korvel will keep checking in the background.`,
        buttons: [close("Close"), { label: "Check again", run: onCheck }],
      };
    case "available":
      return {
        title: `Korvel ${view.offer.version} is available`,
        text: (
          <>
            {`${v} You can keep working while it downloads.`}
            {view.offer.notes && <span className="update-notes">{view.offer.notes}</span>}
          </>
        ),
        buttons: [close("Later"), { label: "Download update", primary: true, run: onDownload }],
      };
    case "downloading": {
      const percent = downloadPercent(view.received, view.total);
      const line = percent === null ? `${formatMegabytes(view.received)} downloaded.` : `${percent}% of ${formatMegabytes(view.total ?? 0)}.`;
      return {
        title: `Downloading Korvel ${view.offer.version}`,
        text: (
          <>
            <span
              className="update-progress"
              role="progressbar"
              aria-label="Download progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
              aria-valuetext={percent === null ? `${formatMegabytes(view.received)} downloaded` : `${percent}%`}
            >
              <span className={percent === null ? "update-progress-bar indeterminate" : "update-progress-bar"} style={percent === null ? undefined : { width: `${percent}%` }} />
            </span>
            {`${line} You can close this and keep working.`}
          </>
        ),
        buttons: [{ label: "Cancel download", run: onCancelDownload }, close("Hide")],
      };
    }
    case "ready":
      return {
        title: `Korvel ${view.offer.version} is ready to install`,
        text: `${state.exitsToInstall ? "Korvel will close while the installer runs, then open again. " : "Korvel will restart to finish updating. "}If this document has unsaved changes, you'll be asked to save them first.`,
        buttons: [close("Later"), { label: state.exitsToInstall ? "Install and restart" : "Restart and update", primary: true, run: onInstall }],
      };
    case "installing":
      return {
        title: `Installing Korvel ${view.offer.version}…`,
        text: state.exitsToInstall ? "Korvel will close in a moment and reopen when the installer finishes." : "Korvel will restart in a moment.",
        buttons: [],
      };
    case "restartPending":
      return {
        title: "Restart to finish updating",
        text: `Korvel ${view.version} is installed. Restart to start using it. If this document has unsaved changes, you'll be asked to save them first.`,
        buttons: [close("Later"), { label: "Restart now", primary: true, run: onInstall }],
      };
  }
}

/** The software update dialog: the flow's state with its texts and buttons. */
export function UpdateDialog(props: UpdateDialogProps) {
  const { state, blocked, restart } = props;
  const content = contentOf(props);
  const view = state.view;
  const locked = view.kind === "installing" || restart.underWay;
  const busy = view.kind === "checking" || view.kind === "installing" || (restart.underWay && !restart.stalled);
  const blockedTail =
    !restart.underWay && blocked
      ? view.kind === "ready"
        ? "Nothing was installed; try again when it is done."
        : view.kind === "restartPending"
          ? "The update is installed but Korvel has not restarted; try again when it is done."
          : null
      : null;
  return (
    <Modal title={content.title} className="update-dialog" onDismiss={locked ? undefined : props.onClose}>
      <div aria-busy={busy || undefined}>
        <p className="update-status">{content.text}</p>
        {blockedTail && (
          <p className="modal-error">
            {blocked} {blockedTail}
          </p>
        )}
        {state.failure && !restart.underWay && (
          <p className="modal-error">
            {describeUpdateFailure(state.failure)} <span className="update-error-detail">{failureDetail(state.failure)}</span>
          </p>
        )}
        {state.channel === "staging" && <p className="modal-hint">Checking the staging feed (set at launch for release testing).</p>}
        {content.buttons.length > 0 && (
          <div className="button-row modal-actions">
            {content.buttons.map((button) => (
              <button key={button.label} type="button" className={button.primary ? "button primary" : "button"} onClick={button.run}>
                {button.label}
              </button>
            ))}
          </div>
        )}
      </div>
    </Modal>
  );
}
