import { privacyPreferences } from "../privacy/privacyPreferences";
import { startCommandKeyGuard } from "../ui/modifiedKeys";
import { hostSignalRecorder, setUsageSignalRecorder } from "../ui/usageSignals";

/** What the window's page sets up once, before the first render. */
export function startWindowPage(): void {
  startCommandKeyGuard();
  setUsageSignalRecorder(hostSignalRecorder);
  // The page root carries the shimmer choice before any private underline is drawn.
  privacyPreferences();
}
