// Text that XML can hold. Tab, line feed, carriage return and U+0020 to U+FFFD
// stay; so do characters beyond U+FFFF written as surrogate pairs, which XML
// allows. Other control characters and lone surrogates cannot be stored.

export function stripControlCharacters(text: string): { text: string; removed: boolean } {
  const kept = text.replace(
    /[\uD800-\uDBFF][\uDC00-\uDFFF]|[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD]/g,
    (match) => (match.length === 2 ? match : ""),
  );
  return { text: kept, removed: kept.length !== text.length };
}

export const controlCharactersMessage = (application: "Word" | "PowerPoint") =>
  `Some invisible control characters were removed — ${application} has no way to store them.`;
