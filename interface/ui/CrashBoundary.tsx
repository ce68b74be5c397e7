import { Component, useId, useState, type ReactNode } from "react";
import { errorMessage } from "../host/errors";
import { reportError } from "./errorReports";

// When a view fails to render, what is left of the work: the last consistent
// snapshot of the document (saved through the save dialog) and, on the
// window's screen, the unsent drafts to copy from.

export interface RecoveredWork {
  /** Saves the snapshot as a copy; false when the dialog was cancelled. Absent without a snapshot to save. */
  save?: () => Promise<boolean>;
  /** The unsent drafts' texts, in order. */
  drafts: string[];
}

export interface CrashBoundaryProps {
  children: ReactNode;
  /** Read once when the screen shows. */
  recovered: () => RecoveredWork;
  /** One failed panel: the rest of the window, and the document, stay usable. */
  panel?: boolean;
}

const reload = () => window.location.reload();

const report = (error: unknown) => reportError(error, { flow: "react", handled: true });

// A boundary that reports what it caught and remembers that it did.
abstract class Catching<P> extends Component<P, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    report(error);
  }
}

export class CrashBoundary extends Catching<CrashBoundaryProps> {
  render() {
    if (!this.state.failed) return this.props.children;
    const { panel = false, recovered } = this.props;
    return (
      <ScreenGuard panel={panel}>
        <CrashScreen panel={panel} recovered={recovered} retry={() => this.setState({ failed: false })} />
      </ScreenGuard>
    );
  }
}

/** The same screen for one panel: "Try panel again" renders the panel anew. */
export function PanelBoundary({ children, recovered }: { children: ReactNode; recovered: () => RecoveredWork }) {
  return (
    <CrashBoundary panel recovered={recovered}>
      {children}
    </CrashBoundary>
  );
}

// Should the screen itself fail, a fixed text that cannot, instead of the
// screen failing over and over.
class ScreenGuard extends Catching<{ children: ReactNode; panel: boolean }> {
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className={this.props.panel ? "panel-failed" : "crash-screen"} role="alert">
        <p className={this.props.panel ? undefined : "crash-title"}>{this.props.panel ? "This panel could not render. Your document remains open." : "Something went wrong"}</p>
        <div className="button-row">
          <button type="button" className="button" onClick={reload}>
            Reload
          </button>
        </div>
      </div>
    );
  }
}

function CrashScreen({ panel, recovered, retry }: { panel: boolean; recovered: () => RecoveredWork; retry: () => void }) {
  const [work] = useState(recovered);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const title = useId();
  const save = work.save;
  const onSave = async () => {
    if (!save) return;
    setSaving(true);
    setSaveError(null);
    try {
      await save();
    } catch (error) {
      setSaveError(`Couldn't save the recovered copy: ${errorMessage(error)}`);
    } finally {
      setSaving(false);
    }
  };
  const buttons = (
    <div className="button-row">
      {panel && (
        <button type="button" className="button" onClick={retry}>
          Try panel again
        </button>
      )}
      {save && (
        <button type="button" className={panel ? "button" : "button primary"} disabled={saving} onClick={() => void onSave()}>
          Save recovered copy
        </button>
      )}
      <button type="button" className="button" onClick={reload}>
        Reload
      </button>
    </div>
  );
  const failure = saveError && (
    <p className="panel-failed-error" role="alert">
      {saveError}
    </p>
  );
  if (panel) {
    return (
      <div className="panel-failed" role="alert">
        <p>This panel could not render. Your document remains open.</p>
        {buttons}
        {failure}
      </div>
    );
  }
  return (
    <div className="crash-screen" role="alertdialog" aria-modal="true" aria-labelledby={title}>
      <h1 id={title} className="crash-title">
        Something went wrong
      </h1>
      <p className="crash-text">The last consistent document snapshot remains available below. Any newer keystrokes may not be included.</p>
      {buttons}
      {failure}
      {work.drafts.length > 0 && (
        <div className="crash-drafts">
          {work.drafts.map((text, index) => (
            <Draft key={index} label={`Unsent draft ${index + 1}`} text={text} />
          ))}
        </div>
      )}
    </div>
  );
}

function Draft({ label, text }: { label: string; text: string }) {
  const id = useId();
  return (
    <div className="crash-draft">
      <label htmlFor={id} className="crash-draft-label">
        {label}
      </label>
      <textarea id={id} className="text-field" readOnly value={text} rows={Math.min(8, Math.max(2, text.split("\n").length))} />
    </div>
  );
}
