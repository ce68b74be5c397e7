import { Component, type ReactNode } from "react";

export interface PanelBoundaryProps {
  children: ReactNode;
  /** Offered when a snapshot of the document exists to save. */
  onSaveRecoveredCopy?: () => Promise<void>;
  onError?: (error: unknown) => void;
}

interface State {
  failed: boolean;
  saveError: string | null;
}

/** Replaces only its panel when the panel fails to render; the document stays usable. */
export class PanelBoundary extends Component<PanelBoundaryProps, State> {
  state: State = { failed: false, saveError: null };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    this.props.onError?.(error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const save = this.props.onSaveRecoveredCopy;
    return (
      <div className="panel-failed" role="alert">
        <p>This panel could not render. Your document remains open.</p>
        <div className="button-row">
          <button type="button" className="button" onClick={() => this.setState({ failed: false, saveError: null })}>
            Try panel again
          </button>
          {save && (
            <button
              type="button"
              className="button"
              onClick={() => save().catch((error: unknown) => this.setState({ saveError: error instanceof Error ? error.message : String(error) }))}
            >
              Save recovered copy
            </button>
          )}
          <button type="button" className="button" onClick={() => window.location.reload()}>
            Reload
          </button>
        </div>
        {this.state.saveError && <p className="panel-failed-error">{this.state.saveError}</p>}
      </div>
    );
  }
}
