import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { getAccount } from "../account/commands";
import { errorMessage, isAppError, withAuthRequiredEvent } from "../host/errors";
import { invoke } from "../host/invoke";
import { isPrivacyError, privacyBlockReason } from "../privacy/masking";
import { useDismissLayer } from "../ui/dismissStack";
import { keepTabInside, useReturnFocus } from "../ui/focusTrap";
import { FEEDBACK_URL, hostOf } from "../ui/helpLinks";
import { openLink } from "../ui/links";
import { recordUsageSignal, type UsageSignal } from "../ui/usageSignals";
import "./announcements.css";

export type FeedbackKind = "feature" | "bug";

/**
 * Privacy mode's screening of the typed texts for the document open now.
 * `open` answers null while privacy mode's policy is off, and throws a privacy
 * error when it is on without a usable gate.
 */
export interface FeedbackScreening {
  open(): FeedbackScreen | null;
}

export interface FeedbackScreen {
  mask(text: string): Promise<string>;
  /** Throws a privacy error when privacy mode or the open document changed since the screen was made. */
  checkFresh(): void;
  /** The last check of the outgoing texts. */
  guard(messages: { role: "user"; content: string }[]): void;
  release(): void;
}

export interface FeedbackPorts {
  screening?: FeedbackScreening;
  /** Where "Privacy.blocked" goes; the page's usage signals unless a test says otherwise. */
  recordUsageSignal?: UsageSignal;
  send?: (args: { title: string; body: string; kind: FeedbackKind; submissionId: string }) => Promise<unknown>;
  readAccount?: () => Promise<unknown>;
  openBoard?: (url: string) => Promise<void>;
}

const HINTS: Record<FeedbackKind | "none", string> = {
  feature:
    "Public: a feature request is posted on the public feedback board, where anyone can read and vote on it, along with your app version, OS and display name.",
  bug: "Private: a bug report is seen only by you and the Korvel team.",
  none:
    "Choose a type to send. A feature request is posted on the public feedback board, where anyone can read and vote on it; a bug report is private to you and the Korvel team.",
};

const THANKS: Record<FeedbackKind | "unknown", string> = {
  feature: " Your request is now on the public feedback board.",
  bug: " Your report is private to you and the Korvel team.",
  unknown: "",
};

/** A UUID from the platform's generator, else a version 4 UUID from an ordinary random source. */
export function newSubmissionId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const hex = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16));
  hex[12] = "4";
  hex[16] = "89ab"[Math.floor(Math.random() * 4)]!;
  const digits = hex.join("");
  return `${digits.slice(0, 8)}-${digits.slice(8, 12)}-${digits.slice(12, 16)}-${digits.slice(16, 20)}-${digits.slice(20)}`;
}

const hostSend: NonNullable<FeedbackPorts["send"]> = (args) => withAuthRequiredEvent(invoke("send_feedback", { ...args }));

/** "Send feedback": a feature request (public) or a bug report (private) to the Korvel team. */
export function FeedbackDialog({ onClose, ports = {} }: { onClose: () => void; ports?: FeedbackPorts }) {
  const send = ports.send ?? hostSend;
  const readAccount = ports.readAccount ?? getAccount;
  const openBoard = ports.openBoard ?? openLink;
  const [submissionId] = useState(newSubmissionId);
  const [kind, setKind] = useState<FeedbackKind | null>(null);
  const [title, setTitle] = useState("");
  const [details, setDetails] = useState("");
  const [sending, setSending] = useState(false);
  const running = useRef(false);
  const tried = useRef(new Set<FeedbackKind>());
  const [thanked, setThanked] = useState<FeedbackKind | "unknown" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [browserError, setBrowserError] = useState<string | null>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const done = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const hintId = useId();
  const fieldId = useId();
  useDismissLayer(true, dialog, () => {
    if (!running.current) onClose();
  });
  useReturnFocus(true);
  useEffect(() => {
    if (thanked) done.current?.focus();
    else dialog.current?.querySelector<HTMLElement>(".send-feedback-type")?.focus();
  }, [thanked]);

  const ready = kind !== null && title.trim() !== "" && details.trim() !== "" && !sending;

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (running.current || kind === null || title.trim() === "" || details.trim() === "") return;
    running.current = true;
    tried.current.add(kind);
    setSending(true);
    setError(null);
    let screen: FeedbackScreen | null = null;
    try {
      screen = ports.screening?.open() ?? null;
      let typedTitle = title;
      let typedDetails = details;
      if (screen) {
        screen.checkFresh();
        typedTitle = await screen.mask(typedTitle);
        typedDetails = await screen.mask(typedDetails);
        screen.checkFresh();
      }
      let sentTitle = typedTitle.trim();
      let sentDetails = typedDetails.trim();
      if (sentTitle === "") throw new Error("Add a title.");
      if (sentDetails === "") throw new Error("Write a few words about it.");
      if (kind !== "feature" && kind !== "bug") throw new Error("Choose Feature or Bug.");
      try {
        await readAccount();
      } catch (reason) {
        if (isAppError(reason) && reason.code === "unauthorized") throw new Error("Sign in to send feedback.");
      }
      if (screen) {
        screen.checkFresh();
        sentTitle = await screen.mask(sentTitle);
        sentDetails = await screen.mask(sentDetails);
        screen.checkFresh();
        screen.guard([
          { role: "user", content: sentTitle },
          { role: "user", content: sentDetails },
        ]);
      }
      await send({ title: sentTitle, body: sentDetails, kind, submissionId });
      setThanked(tried.current.size > 1 ? "unknown" : kind);
    } catch (reason) {
      if (isPrivacyError(reason)) (ports.recordUsageSignal ?? recordUsageSignal)("Privacy.blocked", { path: "feedback", reason: privacyBlockReason(reason) });
      setError(errorMessage(reason));
    } finally {
      screen?.release();
      running.current = false;
      setSending(false);
    }
  };

  const seeBoard = () => {
    setBrowserError(null);
    openBoard(FEEDBACK_URL).catch((reason: unknown) =>
      setBrowserError(`Couldn't open your browser (${errorMessage(reason)}). The board is at ${hostOf(FEEDBACK_URL)}.`),
    );
  };

  return (
    <div className="modal-scrim">
      <div ref={dialog} className="modal send-feedback-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} onKeyDown={keepTabInside}>
        <h2 id={titleId} className="modal-title">
          Send feedback
        </h2>
        {thanked ? (
          <>
            <p className="modal-text send-feedback-thanks">
              <span aria-hidden="true">✓</span>
              <span>Thanks. We got your feedback.{THANKS[thanked]}</span>
            </p>
            {browserError && (
              <p className="modal-text modal-error" role="alert">
                {browserError}
              </p>
            )}
            <div className="button-row modal-actions">
              <button type="button" className="button" aria-label="See other feedback and vote (opens in browser)" onClick={seeBoard}>
                See other feedback and vote <span aria-hidden="true">↗</span>
              </button>
              <button ref={done} type="button" className="button primary" onClick={onClose}>
                Done
              </button>
            </div>
          </>
        ) : (
          <form onSubmit={(event) => void submit(event)}>
            <p className="modal-note">We send what you type plus your app version and OS — never your documents.</p>
            <p className="send-feedback-field" id={`${fieldId}-type`}>
              Type
            </p>
            <div className="send-feedback-types" role="radiogroup" aria-labelledby={`${fieldId}-type`} aria-describedby={hintId}>
              {(["feature", "bug"] as const).map((choice) => (
                <button
                  key={choice}
                  type="button"
                  role="radio"
                  aria-checked={kind === choice}
                  className="send-feedback-type"
                  onClick={() => setKind(choice)}
                >
                  <span>{choice === "feature" ? "Feature" : "Bug"}</span>
                  <span className="send-feedback-type-note">{choice === "feature" ? "Public board" : "Private"}</span>
                </button>
              ))}
            </div>
            <p id={hintId} className="modal-note" aria-live="polite">
              {HINTS[kind ?? "none"]}
            </p>
            <label className="send-feedback-field">
              Title
              <input className="text-field" autoComplete="off" spellCheck value={title} onChange={(event) => setTitle(event.target.value)} />
            </label>
            <label className="send-feedback-field">
              Details
              <textarea className="text-field" rows={6} spellCheck value={details} onChange={(event) => setDetails(event.target.value)} />
            </label>
            {error && (
              <p className="modal-text modal-error" role="alert">
                {error}
              </p>
            )}
            <div className="button-row modal-actions">
              <button type="button" className="button" disabled={sending} onClick={onClose}>
                Cancel
              </button>
              <button type="submit" className="button primary" disabled={!ready}>
                {sending ? "Sending…" : "Send"}
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
