import { runsInHost } from "../host/bridge";
import { holdEvents } from "../host/invoke";
import { DOCUMENT_MENU_EVENT } from "../session/fileLayer";
import type { WelcomeActions } from "../session/WelcomeScreen";
import { StartFrameView } from "./startFrameView";

// What the window shows while its own code is still loading: the bar and the
// welcome screen, painted before the editor and the workspace are built. What
// the user does meanwhile (a welcome button, a shortcut, a menu item) waits and
// is carried out, in order, once the window has taken over.

type Early = { welcome: keyof WelcomeActions } | { key: KeyboardEventInit };

// Every welcome action, so a press kept before the page ran names one of them or is dropped.
const WELCOME_ACTIONS: Record<keyof WelcomeActions, true> = { newDocument: true, open: true, trySample: true, startPractice: true };

/** What index.html's own script kept from before this one ran (app/earlyInput.js). */
function earlyInput(): Early[] {
  const kept = window.__korvelEarlyInput?.() ?? [];
  return kept.filter((early): early is Early => ("welcome" in early ? Object.hasOwn(WELCOME_ACTIONS, early.welcome) : "key" in early));
}

export interface StartInput {
  /** The frame's welcome buttons: each press waits for the window. */
  readonly welcome: WelcomeActions;
  /** Called by the window once its commands listen: carries out what waited. */
  handOver(welcome: WelcomeActions): void;
}

export function holdStartInput(): StartInput {
  const waiting: Early[] = earlyInput();
  const onKey = (event: KeyboardEvent) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const { key, code, ctrlKey, metaKey, shiftKey } = event;
    waiting.push({ key: { key, code, ctrlKey, metaKey, shiftKey, bubbles: true, cancelable: true } });
  };
  window.addEventListener("keydown", onKey);
  const releaseMenu = holdEvents(DOCUMENT_MENU_EVENT);
  const press = (action: keyof WelcomeActions) => () => void waiting.push({ welcome: action });
  let handed = false;
  return {
    welcome: { newDocument: press("newDocument"), open: press("open"), trySample: press("trySample"), startPractice: press("startPractice") },
    handOver(welcome) {
      if (handed) return;
      handed = true;
      window.removeEventListener("keydown", onKey);
      releaseMenu();
      for (const early of waiting.splice(0)) {
        if ("welcome" in early) welcome[early.welcome]();
        else window.dispatchEvent(new KeyboardEvent("keydown", early.key));
      }
    },
  };
}

/** The window's first paint; `data-starting` marks it until the window replaces it. */
export function StartFrame({ input }: { input: StartInput }) {
  return <StartFrameView welcome={input.welcome} inHost={runsInHost()} />;
}
