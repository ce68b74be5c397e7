import { useEffect, useId, useMemo, useRef, useState } from "react";
import { errorMessage } from "../host/errors";
import { useDismissLayer } from "../ui/dismissStack";
import { keepTabInside, useReturnFocus } from "../ui/focusTrap";
import { filterNotices, loadNotices, type NoticePackage } from "./notices";
import "./settings.css";

const ORIGINS: { origin: NoticePackage["origin"]; title: string }[] = [
  { origin: "npm", title: "In the page" },
  { origin: "debian", title: "In the program (Debian libraries)" },
];

/** The licences of the software Korvel is built with, loaded when first opened. */
export function NoticesDialog({ onClose }: { onClose: () => void }) {
  const [packages, setPackages] = useState<NoticePackage[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const findId = useId();
  useDismissLayer(true, dialog, onClose);
  useReturnFocus(true);

  useEffect(() => {
    let live = true;
    loadNotices().then(
      (loaded) => live && setPackages(loaded),
      (error: unknown) => live && setFailure(`The licence notices could not be loaded: ${errorMessage(error)}`),
    );
    dialog.current?.querySelector("input")?.focus();
    return () => {
      live = false;
    };
  }, []);

  const shown = useMemo(() => (packages ? filterNotices(packages, query) : []), [packages, query]);
  return (
    <div className="modal-scrim">
      <div ref={dialog} className="notices-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} onKeyDown={keepTabInside}>
        <h2 id={titleId} className="settings-title">
          Third-party notices
        </h2>
        <p className="settings-hint">Korvel is built with the following software. Each package's licence text follows its name.</p>
        <label htmlFor={findId} className="settings-field-label">
          Find a package or licence
        </label>
        <input id={findId} className="text-field" type="search" value={query} onChange={(event) => setQuery(event.target.value)} />
        <div className="notices-list" tabIndex={0} aria-label="Licence notices">
          {failure && (
            <p className="settings-field-error" role="alert">
              {failure}
            </p>
          )}
          {!packages && !failure && <p className="settings-status">Loading the notices…</p>}
          {packages && shown.length === 0 && <p className="settings-empty">No package matches.</p>}
          {ORIGINS.map(({ origin, title }) => {
            const group = shown.filter((item) => item.origin === origin);
            if (group.length === 0) return null;
            return (
              <section key={origin} className="notices-group">
                <h3 className="settings-section-title">{title}</h3>
                {group.map((item) => (
                  <details key={`${item.name}@${item.version}`} className="notice" data-package={item.name}>
                    <summary>
                      <span className="notice-name">{item.name}</span> <span className="notice-version">{item.version}</span>
                      <span className="notice-licence">{item.licence}</span>
                    </summary>
                    <pre className="notice-text">{item.text}</pre>
                  </details>
                ))}
              </section>
            );
          })}
        </div>
        <div className="button-row settings-footer-end">
          <button type="button" className="button" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
