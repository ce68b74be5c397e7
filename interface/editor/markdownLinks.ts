import type { JSONContent } from "@tiptap/core";
import type { TokenizerExtension } from "marked";
import { readingOnlyAfter } from "./inlineHtml";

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

// The Markdown parser reads link text with brackets nested one deep only;
// CommonMark allows any depth ("[f(a[, b[, c]])](#f)"). Such a link is read here.
function closingBracket(src: string): number {
  let depth = 0;
  let deepest = 0;
  for (let i = 0; i < src.length; i++) {
    const char = src[i];
    if (char === "\\") i++;
    else if (char === "`") {
      const fence = /^`+/.exec(src.slice(i))![0];
      const end = src.indexOf(fence, i + fence.length);
      if (end >= 0) i = end + fence.length - 1;
    } else if (char === "[") deepest = Math.max(deepest, ++depth);
    else if (char === "]" && --depth === 0) return deepest > 2 ? i : -1;
    else if (char === "\n" && /^\n[ \t]*\n/.test(src.slice(i))) return -1;
  }
  return -1;
}

const DESTINATION = /^\(\s*(?:<((?:[^<>\n\\]|\\.)*)>|((?:[^\s()\\]|\\.|\((?:[^\s()\\]|\\.)*\))*))(?:\s+("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|\((?:[^()\\]|\\.)*\)))?\s*\)/;
const unescape = (text: string) => text.replace(/\\([!-/:-@[-`{-~])/g, "$1");

export interface NestedLinkToken {
  type: "link";
  raw: string;
  href: string;
  title: string | null;
  text: string;
}

/** A link at the start of `src` whose text nests brackets two deep or more. */
export function nestedBracketLink(src: string): NestedLinkToken | undefined {
  if (src[0] !== "[") return undefined;
  const close = closingBracket(src);
  if (close < 0) return undefined;
  const text = src.slice(1, close);
  // A link holds no link: the inner one would be the link instead.
  if (/\]\(|\]\[/.test(text)) return undefined;
  const target = DESTINATION.exec(src.slice(close + 1));
  if (!target) return undefined;
  const title = target[3] ? unescape(target[3].slice(1, -1)) : null;
  return { type: "link", raw: src.slice(0, close + 1 + target[0].length), href: unescape(target[1] ?? target[2] ?? ""), title, text };
}

// Registered on the parser itself: the framework's own registration builds a set
// of helpers on every call, which at each bracket of a long text adds up.
export const nestedBracketLinks: TokenizerExtension = readingOnlyAfter({
  name: "korvelNestedLink",
  level: "inline",
  start: (src: string) => src.indexOf("["),
  tokenizer(src) {
    const token = nestedBracketLink(src);
    return token ? { ...token, tokens: this.lexer.inlineTokens(token.text) } : undefined;
  },
}, "[");
