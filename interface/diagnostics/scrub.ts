// What a page crash report may carry. Every outgoing event is rebuilt from an
// allow-list, and every reported error is rebuilt before the library sees it,
// so that no document text, file name, folder, address or key leaves the page.
// The host applies its own rules again.

export const MAX_BREADCRUMBS = 20;

export const APP_ERROR_CODES = new Set([
  "notConfigured", "timeout", "http", "io", "parse", "blocked", "cancelled", "unauthorized", "forbidden",
  "conflict", "rateLimited", "dailyLimitReached", "notFound", "secretStore", "locked", "revisionConflict",
  "quotaExceeded", "syncDisabled", "payloadTooLarge", "providerRateLimited", "updateRejected",
]);
export const ERROR_NAMES = new Set([
  "Error", "AppError", "TypeError", "RangeError", "ReferenceError", "SyntaxError", "URIError", "EvalError",
  "AggregateError", "DOMException", "UnhandledRejection",
]);
const CODE_TEXTS = new Set([...APP_ERROR_CODES, ...ERROR_NAMES, "unknown"]);
const LEVELS = new Set(["fatal", "error", "warning", "log", "info", "debug"]);
const BREADCRUMB_TYPES = new Set(["default", "navigation", "error"]);
const MECHANISMS = new Set([
  "generic", "onerror", "onunhandledrejection", "instrument", "auto.browser.browserapierrors", "auto.browser.global_handlers",
]);
const INTEGRATIONS = new Set(["InboundFilters", "FunctionToString", "BrowserApiErrors", "Breadcrumbs", "GlobalHandlers", "LinkedErrors", "Dedupe"]);
export const FLOWS = new Set(["open", "save", "export", "insert", "comment", "agent", "auth", "voice", "settings", "sync", "privacy", "react"]);

const SEMVER = String.raw`\d+\.\d+\.\d+(?:-[A-Za-z0-9.-]+)?(?:\+[A-Za-z0-9.-]+)?`;
const RELEASE = new RegExp(`^korvel@${SEMVER}$`);
const CLIENT_VERSION = new RegExp(`^${SEMVER}$`);
const DIST = /^\d+(?:\.\d+){0,3}$/;
const EVENT_ID = /^[0-9a-f]{32}$/i;
const DEBUG_ID = /^(?:[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i;
const FUNCTION_NAME = /^(?:async )?[A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*$/;
const PLAIN_FUNCTIONS = new Set(["<anonymous>", "global code", "eval", "?"]);

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === "object" && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === "string";
const isCount = (value: unknown): value is number => typeof value === "number" && Number.isInteger(value) && value >= 0;

// ---- addresses ----

const SENSITIVE_PART = /(?:^|[/_.])(?:sk|exa)-|(?:^|[/_.-])(?:secret|token|bearer|password|credential|private|draft|document)(?=$|[/_.-])/i;
const BUILT_ASSET = /^\/assets\/[A-Za-z0-9][A-Za-z0-9._-]*-[A-Za-z0-9_-]{8,}\.[cm]?js$/;

/** A path of the page's own built scripts; source paths never pass in a built page. */
export function allowedScriptPath(path: string): boolean {
  let decoded: string;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    return false;
  }
  if (decoded.includes("\\")) return false;
  if (!/^\/(?:src|assets)\/[A-Za-z0-9_./~-]+$/.test(decoded)) return false;
  if (decoded.split("/").some((segment) => segment === "." || segment === "..")) return false;
  if (SENSITIVE_PART.test(decoded)) return false;
  return BUILT_ASSET.test(decoded);
}

/** A script address of the page itself (a path, or an address under app://localhost); else rejected. */
export function allowedScriptAddress(text: unknown): text is string {
  if (!isText(text) || text.length < 1 || text.length > 2048) return false;
  if (text.startsWith("/src/") || text.startsWith("/assets/")) return allowedScriptPath(text);
  if (text.startsWith("src/") || text.startsWith("assets/")) return allowedScriptPath(`/${text}`);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.href !== text || url.username || url.password || url.hash || url.port) return false;
  if (url.search !== "" && !/^\?t=\d+$/.test(url.search)) return false;
  if (url.protocol !== "app:" || url.hostname !== "localhost") return false;
  return allowedScriptPath(url.pathname);
}

export const validFunctionName = (name: unknown): name is string =>
  isText(name) && (PLAIN_FUNCTIONS.has(name) || FUNCTION_NAME.test(name));

// ---- events ----

function sanitizeFrame(frame: unknown): Json | null {
  if (!isObject(frame)) return null;
  const out: Json = {};
  if (allowedScriptAddress(frame.filename)) out.filename = frame.filename;
  if (allowedScriptAddress(frame.abs_path)) out.abs_path = frame.abs_path;
  if (out.filename === undefined && out.abs_path === undefined) return null;
  if (validFunctionName(frame.function)) out.function = frame.function;
  if (isCount(frame.lineno)) out.lineno = frame.lineno;
  if (isCount(frame.colno)) out.colno = frame.colno;
  if (typeof frame.in_app === "boolean") out.in_app = frame.in_app;
  if (frame.platform === "javascript") out.platform = frame.platform;
  if (isText(frame.debug_id) && DEBUG_ID.test(frame.debug_id)) out.debug_id = frame.debug_id;
  return out;
}

function sanitizeException(value: unknown, code: string | undefined): Json {
  const original = isObject(value) ? value : {};
  const type = isText(original.type) && ERROR_NAMES.has(original.type) ? original.type : "Error";
  const out: Json = { type, value: code ?? type };
  const trace = isObject(original.stacktrace) ? original.stacktrace : {};
  const frames = (Array.isArray(trace.frames) ? trace.frames : []).map(sanitizeFrame).filter((f): f is Json => f !== null);
  if (frames.length > 0) {
    const stacktrace: Json = { frames };
    const omitted = trace.frames_omitted;
    if (Array.isArray(omitted) && omitted.length === 2 && omitted.every(isCount)) stacktrace.frames_omitted = [...omitted];
    out.stacktrace = stacktrace;
  }
  const mechanism = original.mechanism;
  if (isObject(mechanism) && isText(mechanism.type) && MECHANISMS.has(mechanism.type)) {
    out.mechanism = { type: mechanism.type, ...(typeof mechanism.handled === "boolean" ? { handled: mechanism.handled } : {}) };
  }
  return out;
}

function sanitizeSdk(sdk: unknown): Json | undefined {
  if (!isObject(sdk)) return undefined;
  const out: Json = {};
  if (sdk.name === "sentry.javascript.browser") out.name = sdk.name;
  if (isText(sdk.version) && CLIENT_VERSION.test(sdk.version)) out.version = sdk.version;
  if (Array.isArray(sdk.integrations)) out.integrations = sdk.integrations.filter((name) => isText(name) && INTEGRATIONS.has(name));
  if (isObject(sdk.settings) && sdk.settings.infer_ip === "never") out.settings = { infer_ip: "never" };
  return Object.keys(out).length > 0 ? out : undefined;
}

export interface CrashScrubState {
  consent: boolean;
  anonymousId: string | null;
  /** The page's kept breadcrumbs, oldest first. */
  breadcrumbs: readonly Json[];
}

/** The event that may leave the page, or null while consent is off. */
export function sanitizeCrashEvent(event: Json, state: CrashScrubState): Json | null {
  if (!state.consent) return null;
  const out: Json = {};
  if (isText(event.event_id) && EVENT_ID.test(event.event_id)) out.event_id = event.event_id;
  if (typeof event.timestamp === "number" && Number.isFinite(event.timestamp)) out.timestamp = event.timestamp;
  if (event.platform === "javascript") out.platform = event.platform;
  if (isText(event.level) && LEVELS.has(event.level)) out.level = event.level;
  if (isText(event.release) && RELEASE.test(event.release)) out.release = event.release;
  if (event.environment === "production") out.environment = event.environment;
  if (isText(event.dist) && DIST.test(event.dist)) out.dist = event.dist;
  const sdk = sanitizeSdk(event.sdk);
  if (sdk) out.sdk = sdk;

  const originalTags = isObject(event.tags) ? event.tags : {};
  const tags: Json = {};
  if (originalTags.handled === "true" || originalTags.handled === "false") tags.handled = originalTags.handled;
  if (isText(originalTags.flow) && FLOWS.has(originalTags.flow)) tags.flow = originalTags.flow;
  if (isText(originalTags.code) && CODE_TEXTS.has(originalTags.code)) tags.code = originalTags.code;
  if (Object.keys(tags).length > 0) out.tags = tags;

  if (state.anonymousId) out.user = { id: state.anonymousId };

  const exception = isObject(event.exception) ? event.exception : {};
  const values = Array.isArray(exception.values) ? exception.values : [];
  if (values.length > 0) out.exception = { values: values.map((value) => sanitizeException(value, tags.code as string | undefined)) };

  const meta = isObject(event.debug_meta) ? event.debug_meta : {};
  const images = (Array.isArray(meta.images) ? meta.images : [])
    .filter((image): image is Json => isObject(image) && image.type === "sourcemap")
    .filter((image) => isText(image.debug_id) && DEBUG_ID.test(image.debug_id) && allowedScriptAddress(image.code_file))
    .map((image) => ({ type: "sourcemap", code_file: image.code_file, debug_id: image.debug_id }));
  if (images.length > 0) {
    out.debug_meta = { images };
    if (state.breadcrumbs.length > 0) out.breadcrumbs = state.breadcrumbs.map((crumb) => ({ ...crumb }));
  }
  return out;
}

/** A breadcrumb reduced to what may be kept; null when it is not one of the kept categories. */
export function reduceBreadcrumb(crumb: Json): Json | null {
  if (crumb.category !== "navigation" && crumb.category !== "error") return null;
  const data = isObject(crumb.data) ? crumb.data : {};
  const url = [data.url, data.to, data.from].find(isText);
  if (url !== undefined && url.startsWith("ipc://")) return null;
  const out: Json = { category: crumb.category };
  if (isText(crumb.type) && BREADCRUMB_TYPES.has(crumb.type)) out.type = crumb.type;
  if (isText(crumb.level) && LEVELS.has(crumb.level)) out.level = crumb.level;
  if (typeof crumb.timestamp === "number" && Number.isFinite(crumb.timestamp)) out.timestamp = crumb.timestamp;
  return out;
}

// ---- reported errors ----

export interface ReportContext {
  flow: string;
  handled?: boolean;
  treatAuthzAsExpected?: boolean;
}

const isAppErrorShaped = (error: unknown): error is { code: string; message: string } =>
  isObject(error) && isText(error.code) && isText(error.message);
const errorName = (error: unknown): string | undefined => (error instanceof Error || isObject(error) ? (error as { name?: unknown }).name as string : undefined);

const OFFLINE_MESSAGE = /failed to fetch|network error|\boffline\b|err_internet|err_name_not_resolved|net::err_/i;
const MISSING_FILE = /no such file|not found|cannot find the file|the system cannot find|permission denied|access is denied|operation not permitted|\beacces\b|\benoent\b/i;
const FILE_FLOWS = new Set(["open", "save", "export", "insert"]);

/** Failures that are part of normal work: not worth a report. */
export function isExpectedError(error: unknown, context: ReportContext, online = globalThis.navigator?.onLine ?? true): boolean {
  if (errorName(error) === "CancelledError") return true;
  const code = isAppErrorShaped(error) ? error.code : undefined;
  const message = isObject(error) && isText(error.message) ? error.message : "";
  if (code && ["cancelled", "locked", "revisionConflict", "quotaExceeded", "syncDisabled"].includes(code)) return true;
  if ((code === "unauthorized" || code === "forbidden") && context.treatAuthzAsExpected !== false) return true;
  if (!online && (code === "http" || code === "timeout" || OFFLINE_MESSAGE.test(message))) return true;
  return code === "io" && FILE_FLOWS.has(context.flow) && MISSING_FILE.test(message);
}

/** The one text of a failure that may be reported. */
export function crashErrorCode(error: unknown): string {
  if (isAppErrorShaped(error)) return APP_ERROR_CODES.has(error.code) ? error.code : "unknown";
  if (error instanceof Error) return ERROR_NAMES.has(error.name) ? error.name : "Error";
  return "unknown";
}

export type StackFormat = "v8" | "jsc";

/** Which stack text this engine writes, found once from a probe error. */
export function probeStackFormat(): StackFormat {
  try {
    const lines = (new Error("korvel-stack-probe").stack ?? "").split("\n");
    if (lines.some((line) => /^\s*at\s/.test(line))) return "v8";
    if (lines.some((line) => line.includes("@"))) return "jsc";
  } catch {
    // An engine that refuses to show its stack reads as the common one.
  }
  return "v8";
}

export interface ParsedLine {
  function?: string;
  filename?: string;
  lineno?: number;
  colno?: number;
}
export type LineParser = (line: string) => ParsedLine | undefined;

/** The address part of a "jsc" line, without its line and column. */
function jscAddress(line: string): string {
  const address = line.slice(line.lastIndexOf("@") + 1);
  return address.replace(/(?::\d+){1,2}$/, "");
}

function survivingLine(line: string, format: StackFormat, parse: LineParser): string | null {
  if (format === "v8" && !/^\s*at /.test(line)) return null;
  if (format === "jsc") {
    const at = line.lastIndexOf("@");
    if (at < 0 || line.slice(0, at).includes(":") || !allowedScriptAddress(jscAddress(line))) return null;
  }
  const frame = parse(line);
  if (!frame || !allowedScriptAddress(frame.filename)) return null;
  const name = validFunctionName(frame.function) ? frame.function : "anonymous";
  const position = `${isCount(frame.lineno) ? `:${frame.lineno}` : ""}${isCount(frame.lineno) && isCount(frame.colno) ? `:${frame.colno}` : ""}`;
  return `    at ${name} (${frame.filename}${position})`;
}

/** The error as it may be reported: its code as message, and only frames of the page's built scripts. */
export function rebuildErrorForReport(error: unknown, code: string, format: StackFormat, parse: LineParser): Error {
  const isError = error instanceof Error;
  const name = isError ? (ERROR_NAMES.has(error.name) ? error.name : "Error") : "AppError";
  const rebuilt = new Error(code);
  rebuilt.name = name;
  const original = isError && typeof error.stack === "string" ? error.stack : isObject(error) && isText(error.stack) ? error.stack : "";
  const lines = original
    .split("\n")
    .map((line) => survivingLine(line, format, parse))
    .filter((line): line is string => line !== null);
  rebuilt.stack = [`${name}: ${code}`, ...lines].join("\n");
  return rebuilt;
}
