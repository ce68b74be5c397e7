import type { JSONContent } from "@tiptap/core";

// How link and image targets are written in Markdown so that they read back as they are.

/** A link destination that reads back as written: in angle brackets when it holds space, brackets or parentheses. */
export function linkDestination(href: string): string {
  return /[\s<>()\\]/.test(href) ? `<${href.replace(/[<>\\]/g, "\\$&")}>` : href;
}

/** A link or image title, quoted, or nothing. */
export function linkTitle(title: unknown): string {
  return title ? ` "${String(title).replace(/["\\]/g, "\\$&")}"` : "";
}

/** Text inside an image's brackets: a bracket or backslash would end it or escape what follows. */
export function imageAltText(alt: string): string {
  return alt.replace(/[\\[\]]/g, "\\$&");
}

/** An image's text as read: backslash escapes of punctuation stand for the character. */
export function readImageAlt(text: string): string {
  return text.replace(/\\([!-/:-@[-`{-~])/g, "$1");
}

/** The link mark a node carries, if any. */
export function linkMarkOf(node: JSONContent): { href: string; title: unknown } | undefined {
  const mark = (node.marks ?? []).find((candidate) => candidate.type === "link");
  return mark ? { href: String(mark.attrs?.href ?? ""), title: mark.attrs?.title } : undefined;
}
