// Decoding of HTML character references in Markdown text, as a reader of the
// text would see it. Named references beyond the common few are looked up by the
// page's HTML parser when one is available.

const COMMON: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };
const REFERENCE = /&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|([A-Za-z][A-Za-z0-9]{1,31}));/g;

function fromCodePoint(code: number): string {
  const invalid = code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff);
  return String.fromCodePoint(invalid ? 0xfffd : code);
}

let scratch: HTMLTextAreaElement | null | undefined;

function namedReference(reference: string, name: string): string {
  if (Object.hasOwn(COMMON, name)) return COMMON[name]!;
  scratch ??= typeof document === "undefined" ? null : document.createElement("textarea");
  if (!scratch) return reference;
  scratch.innerHTML = reference;
  return scratch.value;
}

export function decodeCharacterReferences(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(REFERENCE, (reference, hex: string | undefined, decimal: string | undefined, name: string | undefined) => {
    if (hex !== undefined) return fromCodePoint(parseInt(hex, 16));
    if (decimal !== undefined) return fromCodePoint(parseInt(decimal, 10));
    return namedReference(reference, name!);
  });
}
