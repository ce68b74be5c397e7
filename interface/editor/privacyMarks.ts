import { Mark } from "@tiptap/core";

// The editor only stores these marks; what they mean belongs to privacy mode.

const PRIVACY_KIND = /^[A-Z][A-Z0-9_]{1,31}$/;

// Masking asks for every span it finds, of a few kinds: those it was told are valid are looked up, not matched again.
const validKinds = new Set<string>();
const VALID_KINDS_KEPT = 256;

export function isPrivacyKind(value: unknown): value is string {
  if (typeof value !== "string") return false;
  if (validKinds.has(value)) return true;
  if (!PRIVACY_KIND.test(value)) return false;
  if (validKinds.size < VALID_KINDS_KEPT) validKinds.add(value);
  return true;
}

// Separate private spans must stay separate marks, so each gets its own run id.
let privateRunCounter = 0;
export function nextPrivateRunId(): string {
  privateRunCounter += 1;
  return `r${privateRunCounter}`;
}

export const PRIVATE_LABEL = "Manually marked private";
export const PRIVATE_ARIA_LABEL =
  "Manually marked private — you marked this; it is replaced before anything is sent, except inside a span you marked Not private over it. Click to unmark.";
export const NOT_PRIVATE_TITLE =
  "Not private — sent to the AI as written here while it is unchanged. Other copies, and anything marked private elsewhere, stay private.";

export const PrivateMark = Mark.create({
  name: "private",
  inclusive: true,

  addAttributes() {
    return {
      kind: {
        default: "MANUAL",
        parseHTML: (element: HTMLElement) => {
          const kind = element.getAttribute("data-private-kind");
          return isPrivacyKind(kind) ? kind : "MANUAL";
        },
        renderHTML: (attrs: Record<string, unknown>) => ({ "data-private-kind": attrs.kind }),
      },
      run: {
        default: null,
        parseHTML: () => nextPrivateRunId(),
        renderHTML: () => ({}),
      },
    };
  },

  parseHTML() {
    return [{ tag: 'span[data-private-source="manual"]' }];
  },

  renderHTML({ HTMLAttributes }) {
    return [
      "span",
      {
        class: "private-span private-manual",
        "data-private-source": "manual",
        "data-private-label": PRIVATE_LABEL,
        "aria-label": PRIVATE_ARIA_LABEL,
        tabindex: "0",
        ...HTMLAttributes,
      },
      0,
    ];
  },
});

export const NotPrivateMark = Mark.create({
  name: "notPrivate",
  inclusive: false,

  addAttributes() {
    return {
      id: { default: null, renderHTML: () => ({}) },
      text: { default: "", renderHTML: () => ({}) },
      duplicateConsent: { default: null, renderHTML: () => ({}) },
      manualConsent: {
        default: null,
        renderHTML: (attrs: Record<string, unknown>) => (attrs.manualConsent ? { "data-manual-consent": "" } : {}),
      },
    };
  },

  // Never read back from HTML: a consent must not arrive by paste.
  parseHTML() {
    return [];
  },

  renderHTML({ HTMLAttributes }) {
    return ["span", { class: "not-private-span", "data-not-private": "", title: NOT_PRIVATE_TITLE, ...HTMLAttributes }, 0];
  },
});

export interface ManualConsent {
  version: 1;
  basis: string;
}

export interface DuplicateConsent extends ManualConsent {
  values: string[];
}

const BASIS = /^m1-[0-9a-f]{28}$/;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** A manual consent record, or null when the value is anything else. */
export function readManualConsent(value: unknown): ManualConsent | null {
  if (!isObject(value) || value.version !== 1 || typeof value.basis !== "string" || !BASIS.test(value.basis)) {
    return null;
  }
  return { version: 1, basis: value.basis };
}

/** A duplicate consent record with its values deduplicated, or null. */
export function readDuplicateConsent(value: unknown): DuplicateConsent | null {
  const manual = readManualConsent(value);
  if (!manual || !isObject(value) || !Array.isArray(value.values)) return null;
  const values = value.values as unknown[];
  if (values.length === 0 || values.length > 256) return null;
  for (const entry of values) {
    if (typeof entry !== "string" || entry.trim() === "" || entry.length > 10_000) return null;
  }
  return { ...manual, values: [...new Set(values as string[])] };
}

/** The cyrb53 string hash, over UTF-16 code units. */
export function cyrb53(text: string, seed: number): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (h2 & 2097151) + (h1 >>> 0);
}

export interface PrivateTerm {
  value: string;
  kind?: string;
}

/** The basis a consent records for a list of manual private terms. */
export function manualTermsBasis(terms: readonly PrivateTerm[]): string {
  const pairs = terms.map((term) => [term.value, term.kind ?? "MANUAL"] as const);
  pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  const text = JSON.stringify(pairs);
  const hex = (n: number) => n.toString(16).padStart(14, "0");
  return `m1-${hex(cyrb53(text, 1))}${hex(cyrb53(text, 2))}`;
}
