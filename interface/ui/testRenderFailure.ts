import { useEffect, useState } from "react";

// korvel-dev's window tests make a view fail to render on demand, to see the
// crash screen in the real window. The release window sets no flag, so there
// this listens to nothing and never throws.

declare global {
  interface Window {
    korvelTestHooks?: boolean;
  }
}

export const TEST_RENDER_FAILURE_EVENT = "korvel:test-render-failure";

/** Throws while rendering `view` once the test event names it. */
export function useTestRenderFailure(view: string): void {
  const [failing, setFailing] = useState(false);
  useEffect(() => {
    if (typeof window === "undefined" || window.korvelTestHooks !== true) return;
    const onEvent = (event: Event) => {
      if ((event as CustomEvent<unknown>).detail === view) setFailing(true);
    };
    window.addEventListener(TEST_RENDER_FAILURE_EVENT, onEvent);
    return () => window.removeEventListener(TEST_RENDER_FAILURE_EVENT, onEvent);
  }, [view]);
  if (failing) throw new Error(`The ${view} view was made to fail for a test.`);
}
