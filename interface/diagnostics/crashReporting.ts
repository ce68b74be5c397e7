// Start-up of the page's diagnostics, awaited before the first render: the
// consent the host stored, read within a short cap so that a slow host never
// holds the window back.

import { loadCrashConsent } from "./consent";

export async function initCrashReporting(): Promise<void> {
  try {
    await loadCrashConsent();
  } catch {
    // The page works without diagnostics.
  }
}
