import { useEffect, useState, useSyncExternalStore } from "react";
import { runsInHost } from "../host/bridge";
import { hostUpdateTransport } from "./commands";
import { UpdateController } from "./updateController";
import { lastUpdateCheck, OUTSIDE_HOST_STATE, type UpdateControllerState } from "./updateView";

export const FIRST_CHECK_DELAY_MS = 15_000;
export const DUE_TEST_INTERVAL_MS = 60 * 60 * 1000;

const noSubscription = () => () => {};
const outside = () => OUTSIDE_HOST_STATE;

/**
 * The page's one update controller (none outside the desktop host): the first
 * background check 15 seconds after start, then a due test every hour.
 */
export function useUpdates(): { state: UpdateControllerState; controller: UpdateController | null } {
  const [controller] = useState(() => (runsInHost() ? new UpdateController(hostUpdateTransport, Date.now, lastUpdateCheck) : null));
  useEffect(() => {
    if (!controller) return;
    let mounted = true;
    let first: ReturnType<typeof setTimeout> | undefined;
    let hourly: ReturnType<typeof setInterval> | undefined;
    void controller.init().then(() => {
      if (!mounted) return;
      first = setTimeout(() => {
        if (!mounted) return;
        void controller.autoCheck();
        hourly = setInterval(() => void controller.autoCheck(), DUE_TEST_INTERVAL_MS);
      }, FIRST_CHECK_DELAY_MS);
    });
    return () => {
      mounted = false;
      clearTimeout(first);
      clearInterval(hourly);
    };
  }, [controller]);
  const state = useSyncExternalStore(controller?.subscribe ?? noSubscription, controller?.getSnapshot ?? outside);
  return { state, controller };
}
