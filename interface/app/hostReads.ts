// The host's answers the window's first render waits on, asked for first of
// everything the entry evaluates: the host answers while the page's own code
// still evaluates and the window's chunk arrives, not after. Only the stored
// crash-report consent gates the mount; its consumers take this same read.
import { startupCrashConsent } from "../diagnostics/consent";

void startupCrashConsent();
