import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { keepTabInside, useReturnFocus } from "../ui/focusTrap";
import { isSiteLink } from "../ui/helpLinks";
import type { Announcement, AnnouncementSource } from "./whatsNewFlow";
import "./announcements.css";

export interface WhatsNewDialogProps {
  mode: "auto" | "manual";
  items: Announcement[];
  source: AnnouncementSource | null;
  loading: boolean;
  fetchedAt: number | null;
  onSeen: (ids: string[]) => void;
  onClose: () => void;
  onOpenLink: (url: string) => void;
  onSignIn: () => void;
}

// Made on first use: the calendar data behind a date format costs the page
// several megabytes, which a window that never shows a date need not pay.
let longDate: Intl.DateTimeFormat | undefined;

function formatLongDate(value: string | number | null): string | null {
  if (value === null) return null;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return null;
  longDate ??= new Intl.DateTimeFormat(undefined, { year: "numeric", month: "long", day: "numeric" });
  return longDate.format(date);
}

export function leadText({ mode, items, source, loading, fetchedAt }: Pick<WhatsNewDialogProps, "mode" | "items" | "source" | "loading" | "fetchedAt">): string {
  if (mode === "auto") {
    return items.length === 1 ? "Something changed since you last looked." : `${items.length} things changed since you last looked.`;
  }
  if (source === "signedOut") return "Sign in to see what's new for your account.";
  if (source === "cache") {
    const date = formatLongDate(fetchedAt) ?? "your last visit";
    return `Korvel couldn't reach the service, so this is the list from ${date}. It may be out of date.`;
  }
  if (items.length === 0 && (loading || source === null)) return "Loading…";
  if (source === "unavailable") return "Couldn't load updates right now. You can keep working; Korvel will try again later.";
  if (items.length === 0) return "Nothing new yet. Updates to the app and to your account will appear here.";
  return "Recent changes to Korvel and to what your account can do.";
}

/** Reports list entries as seen once half of one, or half the dialog's height of it, is visible. */
function useSeenEntries(root: { current: HTMLElement | null }, ids: string[], onSeen: (ids: string[]) => void): void {
  const report = useRef(onSeen);
  report.current = onSeen;
  const key = ids.join("\n");
  useEffect(() => {
    const dialog = root.current;
    if (!dialog) return;
    if (typeof IntersectionObserver === "undefined") {
      if (ids.length > 0) report.current(ids);
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        const seen: string[] = [];
        for (const entry of entries) {
          const id = (entry.target as HTMLElement).dataset.announcementId;
          const enough = entry.intersectionRatio >= 0.5 || entry.intersectionRect.height >= dialog.clientHeight / 2;
          if (id && entry.isIntersecting && enough) seen.push(id);
        }
        if (seen.length > 0) report.current(seen);
      },
      { root: dialog, threshold: [0, 0.25, 0.5, 0.75, 1] },
    );
    for (const entry of dialog.querySelectorAll("[data-announcement-id]")) observer.observe(entry);
    return () => observer.disconnect();
    // Rebuilt when the list of ids changes (`key`), not on every render.
  }, [key, root]);
}

/** The "What's new" modal. Every text of an item is shown as plain text. */
export function WhatsNewDialog(props: WhatsNewDialogProps) {
  const { mode, items, source, onClose, onOpenLink, onSignIn } = props;
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // The "New" badge stays for the whole opening, for items unseen when first shown.
  const [unseenAtOpen, setUnseenAtOpen] = useState(() => new Set(items.filter((i) => i.seenAt === null).map((i) => i.id)));
  useEffect(() => {
    const fresh = items.filter((i) => i.seenAt === null && !unseenAtOpen.has(i.id));
    if (fresh.length > 0) setUnseenAtOpen(new Set([...unseenAtOpen, ...fresh.map((i) => i.id)]));
  }, [items, unseenAtOpen]);
  useSeenEntries(dialog, items.map((i) => i.id), props.onSeen);
  useReturnFocus(true);
  useEffect(() => {
    dialog.current?.querySelector<HTMLElement>(".button.primary, .button")?.focus();
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    keepTabInside(event);
  };

  const auto = mode === "auto";
  return (
    <div className="modal-scrim">
      <div ref={dialog} className="modal whats-new-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} onKeyDown={onKeyDown}>
        <h2 id={titleId} className="modal-title">
          What's new
        </h2>
        <p className="modal-text whats-new-lead" aria-live={auto ? undefined : "polite"}>
          {leadText(props)}
        </p>
        <ol className="whats-new-list">
          {items.map((item) => {
            const published = formatLongDate(item.publishedAt);
            const lines = item.summary.split("\n").filter((line) => line.trim() !== "");
            return (
              <li key={item.id} className="whats-new-item" data-announcement-id={item.id}>
                <p className="whats-new-meta">
                  {item.kind === "appRelease" && item.appVersion ? `New in version ${item.appVersion}` : "Now available to you"}
                  {published && ` · ${published}`}
                  {!auto && unseenAtOpen.has(item.id) && <span className="whats-new-badge">New</span>}
                </p>
                <h3 className="whats-new-title">{item.title}</h3>
                {lines.map((line, index) => (
                  <p key={index} className="whats-new-summary">
                    {line}
                  </p>
                ))}
                {item.howToTry.length > 0 && (
                  <>
                    <p className="whats-new-steps-title">How to try it</p>
                    <ol className="whats-new-steps">
                      {item.howToTry.map((step, index) => (
                        <li key={index}>{step}</li>
                      ))}
                    </ol>
                  </>
                )}
                {isSiteLink(item.learnMoreUrl) && (
                  <button type="button" className="button small" onClick={() => onOpenLink(item.learnMoreUrl!)}>
                    Learn more<span className="visually-hidden"> about {item.title}</span>
                  </button>
                )}
              </li>
            );
          })}
        </ol>
        {auto && <p className="modal-note">Find these again any time in the account menu ▸ What's new.</p>}
        <div className="button-row modal-actions">
          {!auto && source === "signedOut" && (
            <button type="button" className="button" onClick={onSignIn}>
              Sign in…
            </button>
          )}
          <button type="button" className={auto ? "button primary" : "button"} onClick={onClose}>
            {auto ? "Got it" : "Close"}
          </button>
        </div>
      </div>
    </div>
  );
}
