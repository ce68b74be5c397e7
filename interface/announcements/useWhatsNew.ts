import { useEffect, useState, useSyncExternalStore } from "react";
import { runsInHost } from "../host/bridge";
import { invoke } from "../host/invoke";
import { WhatsNewFlow, type AnnouncementsReply, type WhatsNewState } from "./whatsNewFlow";

export const FIRST_CHECK_MS = 3000;
export const TIMER_CHECK_MS = 10 * 60_000;
export const PRESENT_CHECK_MS = 1000;
export const IDLE_MS = 8000;
export const TYPING_IDLE_MS = 30_000;

const ACTIVITY_EVENTS = ["keydown", "pointerdown", "wheel", "input", "compositionstart", "compositionupdate"] as const;
const EMPTY: WhatsNewState = { account: null, source: null, items: [], fetchedAt: null, failure: null, loading: false, open: null };

function makeFlow(): WhatsNewFlow {
  return new WhatsNewFlow({
    transport: {
      fetch: () => invoke<AnnouncementsReply>("announcements_fetch"),
      mark: (account, ids, status) => invoke("announcements_mark", { account, ids, status }),
    },
    now: () => Date.now(),
    setTimer: (ms, run) => {
      const timer = window.setTimeout(run, ms);
      return () => window.clearTimeout(timer);
    },
  });
}

function editingText(element: Element | null): boolean {
  if (!(element instanceof HTMLElement)) return false;
  return element.isContentEditable || element instanceof HTMLTextAreaElement || element instanceof HTMLInputElement;
}

/** Whether the page may put a dialog in front of the user now. */
export function mayPresent(blocked: () => boolean, lastActivity: number, now: number): boolean {
  if (blocked()) return false;
  if (document.querySelector('[role="menu"], [role="dialog"], [role="alertdialog"]')) return false;
  if (document.visibilityState !== "visible" || !document.hasFocus()) return false;
  return now - lastActivity >= (editingText(document.activeElement) ? TYPING_IDLE_MS : IDLE_MS);
}

/**
 * The window's "What's new": fetches after start, on focus and on a timer,
 * and presents new items once the user is idle and the page is not busy.
 * Outside the desktop application there is no flow.
 */
export function useWhatsNew(blocked: () => boolean): { state: WhatsNewState; flow: WhatsNewFlow | null } {
  const [flow] = useState(() => (runsInHost() ? makeFlow() : null));
  const state = useSyncExternalStore(flow?.subscribe ?? noSubscribe, flow?.getSnapshot ?? (() => EMPTY));
  const [isBlocked] = useState(() => ({ current: blocked }));
  isBlocked.current = blocked;

  useEffect(() => {
    if (!flow) return;
    let lastActivity = Date.now();
    const active = () => (lastActivity = Date.now());
    for (const name of ACTIVITY_EVENTS) window.addEventListener(name, active, true);
    const focused = () => {
      active();
      if (flow.refreshDue("focus")) void flow.refresh();
    };
    window.addEventListener("focus", focused);
    const timerCheck = () => {
      if (flow.refreshDue("timer")) void flow.refresh();
    };
    let periodic: number | undefined;
    const first = window.setTimeout(() => {
      timerCheck();
      periodic = window.setInterval(timerCheck, TIMER_CHECK_MS);
    }, FIRST_CHECK_MS);
    const presenting = window.setInterval(() => {
      if (flow.pending().length > 0 && mayPresent(() => isBlocked.current(), lastActivity, Date.now())) flow.present();
    }, PRESENT_CHECK_MS);
    return () => {
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, active, true);
      window.removeEventListener("focus", focused);
      window.clearTimeout(first);
      window.clearInterval(periodic);
      window.clearInterval(presenting);
    };
  }, [flow, isBlocked]);

  return { state, flow };
}

const noSubscribe = () => () => {};
