// Start-up of the page's crash reporting, awaited before the first render: the
// error library with a transport that hands every envelope to the host, and
// the consent the host stored, read within a short cap so that a slow host
// never holds the window back. The page never reaches the report service
// itself; without the host's relay the reports are silently lost.

import * as Sentry from "@sentry/browser";
import type { BrowserOptions } from "@sentry/browser";

type Integration = Exclude<Exclude<BrowserOptions["integrations"], undefined>, (...args: never[]) => unknown>[number];
import { invoke } from "../host/invoke";
import { setErrorSink } from "../ui/errorReports";
import { crashAnonymousId, crashConsentEnabled, onCrashConsentChange, startupCrashConsent } from "./consent";
import {
  crashErrorCode,
  isExpectedError,
  MAX_BREADCRUMBS,
  probeStackFormat,
  rebuildErrorForReport,
  reduceBreadcrumb,
  sanitizeCrashEvent,
  type LineParser,
  type ReportContext,
} from "./scrub";

// The library insists on an endpoint; this one is never reached, since the transport goes to the host.
const PLACEHOLDER_DSN = "https://000000@crash-reports.invalid/0";

const stackFormat = probeStackFormat();
const lineParser: LineParser = (line) => (stackFormat === "jsc" ? Sentry.geckoStackLineParser : Sentry.chromeStackLineParser)[1](line);

let kept: Record<string, unknown>[] = [];

/** The breadcrumbs kept for the next report, oldest first. */
export const keptCrashBreadcrumbs = (): readonly Record<string, unknown>[] => kept;

function followConsent(): void {
  if (!crashConsentEnabled()) kept = [];
  const id = crashAnonymousId();
  Sentry.setUser(crashConsentEnabled() && id ? { id } : null);
}

export function keepBreadcrumb(crumb: Sentry.Breadcrumb): null {
  if (!crashConsentEnabled()) return null;
  const reduced = reduceBreadcrumb(crumb as Record<string, unknown>);
  if (!reduced) return null;
  kept = [...kept, reduced].slice(-MAX_BREADCRUMBS);
  invoke("plugin:sentry|breadcrumb", { breadcrumb: reduced }).catch(() => {});
  // The library keeps none of its own: the host's ring is the one that travels.
  return null;
}

/** Hands every envelope to the host while consent is on; the library always hears success. */
export const pageTransport: BrowserOptions["transport"] = (options) =>
  Sentry.createTransport(options, async ({ body }) => {
    if (crashConsentEnabled()) {
      const envelope = typeof body === "string" ? body : Array.from(body);
      await invoke("plugin:sentry|envelope", { envelope }).catch(() => {});
    }
    return { statusCode: 200 };
  });

const REMOVED = new Set(["Replay", "BrowserTracing", "HttpClient", "BrowserSession"]);

export function adjustIntegrations(defaults: Integration[]): Integration[] {
  const breadcrumbs = () =>
    Sentry.breadcrumbsIntegration({ console: false, dom: false, fetch: false, xhr: false, history: true, sentry: true });
  const handlers = () => Sentry.globalHandlersIntegration({ onerror: true, onunhandledrejection: true });
  const list = defaults
    .filter((integration) => !REMOVED.has(integration.name))
    .map((integration) =>
      integration.name === "Breadcrumbs" ? breadcrumbs() : integration.name === "GlobalHandlers" ? handlers() : integration,
    );
  return list.some((integration) => integration.name === "GlobalHandlers") ? list : [...list, handlers()];
}

/** Reports one caught failure with its code alone; never throws. */
export function reportError(error: unknown, context: ReportContext): void {
  try {
    if (isExpectedError(error, context)) return;
    const code = crashErrorCode(error);
    const rebuilt = rebuildErrorForReport(error, code, stackFormat, lineParser);
    Sentry.captureException(rebuilt, {
      tags: { handled: context.handled === false ? "false" : "true", flow: context.flow, code },
    });
  } catch {
    // A failing report must not become a second failure.
  }
}

export async function initCrashReporting(): Promise<void> {
  try {
    onCrashConsentChange(followConsent);
    Sentry.init({
      dsn: PLACEHOLDER_DSN,
      sendDefaultPii: false,
      maxBreadcrumbs: MAX_BREADCRUMBS,
      transport: pageTransport,
      integrations: adjustIntegrations,
      beforeBreadcrumb: keepBreadcrumb,
      beforeSend: (event) =>
        sanitizeCrashEvent(event as unknown as Record<string, unknown>, {
          consent: crashConsentEnabled(),
          anonymousId: crashAnonymousId(),
          breadcrumbs: kept,
        }) as Sentry.ErrorEvent | null,
    });
    setErrorSink((report) => reportError(report.error, report));
    // The read was asked before the library started: an answer already in is followed too.
    followConsent();
  } catch {
    // The page works without crash reporting.
  }
  await startupCrashConsent();
}
