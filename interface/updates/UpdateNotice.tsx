import { downloadPercent, type UpdateView } from "./updateView";
import "./updates.css";

function notice(view: UpdateView): { label: string; tooltip: string } | null {
  switch (view.kind) {
    case "available":
      return { label: "Update available", tooltip: `Korvel ${view.offer.version} is available` };
    case "downloading": {
      const percent = downloadPercent(view.received, view.total);
      return { label: percent === null ? "Downloading…" : `Downloading ${percent}%`, tooltip: `Downloading Korvel ${view.offer.version}` };
    }
    case "ready":
      return { label: "Restart to update", tooltip: `Korvel ${view.offer.version} is ready to install` };
    case "restartPending":
      return { label: "Restart to update", tooltip: `Korvel ${view.version} is installed; restart to finish` };
    default:
      return null;
  }
}

/** The toolbar's notice of a pending update; it opens the update dialog. */
export function UpdateNotice({ view, onOpen }: { view: UpdateView; onOpen: () => void }) {
  const shown = notice(view);
  if (!shown) return null;
  return (
    <button type="button" className="toolbar-toggle update-notice" title={shown.tooltip} onClick={onOpen}>
      {shown.label}
    </button>
  );
}
