import { formatByteSize, progressPercent } from "./screening";
import type { PrivacyController, PrivacyState } from "./privacyController";
import { UNREADABLE_PREFERENCE, privacyStatusSummary } from "./privacyStatus";

// The line that says where privacy mode stands, with the one action that moves
// it on. The compact form (inside the privacy panel) shows no progress bars.

export interface PrivacyStatusLineProps {
  state: PrivacyState;
  controller: Pick<PrivacyController, "download" | "retry" | "cancelDownload">;
  totalBytes: number;
  onReviewTerms: () => void;
  compact?: boolean;
}

function Bar({ label, received, total }: { label: string; received: number; total: number }) {
  return <progress className="privacy-progress" aria-label={label} max={100} value={progressPercent(received, total)} />;
}

export function PrivacyStatusLine({ state, controller, totalBytes, onReviewTerms, compact = false }: PrivacyStatusLineProps) {
  const { sentence } = privacyStatusSummary(state);
  const line = (text: string, action?: React.ReactNode, alert = false) => (
    <div className="privacy-status" data-privacy-state={state.kind} role={alert ? "alert" : "status"}>
      <span className="privacy-status-text">{text}</span>
      {action}
    </div>
  );
  const button = (label: string, onClick: () => void) => (
    <button type="button" className="button small" onClick={onClick}>
      {label}
    </button>
  );
  switch (state.kind) {
    case "off":
      return null;
    case "unknown":
      return state.message !== undefined
        ? line(`${UNREADABLE_PREFERENCE}${state.message}`, button("Retry", () => void controller.retry()), true)
        : line(sentence);
    case "needsAssent":
      return line(sentence, button("Review terms", onReviewTerms));
    case "checking":
    case "ready":
      return line(sentence);
    case "needsDownload":
      return line(sentence, button(`Download model (${formatByteSize(totalBytes)})`, () => controller.download()));
    case "downloading":
      return (
        <>
          {line(sentence, button("Cancel download", () => controller.cancelDownload()))}
          {!compact && <Bar label="Model download" received={state.received} total={state.total} />}
        </>
      );
    case "loading":
      return (
        <>
          {line(sentence)}
          {!compact && <Bar label="Model load" received={state.received} total={state.total} />}
        </>
      );
    case "error": {
      let action: React.ReactNode = null;
      if (state.stage === "download") action = button(state.code === "cancelled" ? "Download model" : "Retry download", () => controller.download());
      else if (state.code !== "unsupported") action = button("Retry", () => void controller.retry());
      return line(sentence, action, true);
    }
  }
}
