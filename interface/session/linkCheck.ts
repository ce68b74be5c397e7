import type { ReviewComment } from "../changes/records";

// Links the agent wrote that did not come from its sources or the document.

const LINK = /\[[^\]]*\]\(([^\s)]+)(?:\s+"[^"]*")?\)/g;

export function markdownLinks(text: string): string[] {
  return [...text.matchAll(LINK)].map((match) => match[1]!);
}

export function normaliseLink(link: string): string {
  try {
    const url = new URL(link);
    let host = url.host.toLowerCase();
    if (host.startsWith("www.")) host = host.slice(4);
    const params = [...url.searchParams].filter(([name]) => !name.toLowerCase().startsWith("utm_"));
    const query = params.length > 0 ? `?${new URLSearchParams(params).toString()}` : "";
    const path = url.pathname.endsWith("/") ? url.pathname.slice(0, -1) : url.pathname;
    return `${url.protocol.toLowerCase()}//${host}${path}${query}`;
  } catch {
    const trimmed = link.trim().toLowerCase();
    return trimmed.endsWith("/") ? trimmed.slice(0, -1) : trimmed;
  }
}

/** The allowed links of a proposal: its sources, the document's links and the comment's tool turns. */
export function allowedLinks(sourceUrls: readonly string[], docMarkdown: string, comment?: ReviewComment): string[] {
  const allowed = [...sourceUrls, ...markdownLinks(docMarkdown)];
  for (const message of comment?.messages ?? []) {
    for (const turn of message.toolTurns ?? []) {
      if (typeof turn.url === "string") allowed.push(turn.url);
      for (const result of turn.results ?? []) if (typeof result.url === "string") allowed.push(result.url);
    }
  }
  return allowed;
}

/** The proposal's links whose normal form is not allowed, once each, as written. */
export function unsourcedLinks(proposalText: string, allowed: readonly string[]): string[] {
  const known = new Set(allowed.map(normaliseLink));
  const reported = new Set<string>();
  const links: string[] = [];
  for (const link of markdownLinks(proposalText)) {
    const form = normaliseLink(link);
    if (known.has(form) || reported.has(form)) continue;
    reported.add(form);
    links.push(link);
  }
  return links;
}

export function linkNotice(links: readonly string[]): string {
  const one = links.length === 1;
  return `This change adds ${one ? "a link that didn't" : "links that didn't"} come from a search result: ${links.join(", ")}. Check ${one ? "it" : "them"} before accepting.`;
}
