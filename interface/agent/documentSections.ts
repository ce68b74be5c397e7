// The document's Markdown divided at its headings, as the document tools and
// the outline read it. Fenced code is never read for headings.

export interface TextSection {
  /** The heading's text trimmed; "" for the text before the first heading. */
  heading: string;
  /** The section's lines, its heading line included. */
  text: string;
  /** The lines after the heading line. */
  body: string;
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const HEADING = /^ {0,3}#{1,6}[ \t]+(.*)$/;

export function splitSections(markdown: string): TextSection[] {
  const sections: { heading: string; lines: string[]; headed: boolean }[] = [{ heading: "", lines: [], headed: false }];
  let fence: { char: string; length: number } | null = null;
  for (const line of markdown.split("\n")) {
    const current = sections[sections.length - 1]!;
    if (fence) {
      const closing = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
      if (closing && closing[1]![0] === fence.char && closing[1]!.length >= fence.length) fence = null;
      current.lines.push(line);
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open && !(open[1]![0] === "`" && open[2]!.includes("`"))) {
      fence = { char: open[1]![0]!, length: open[1]!.length };
      current.lines.push(line);
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      sections.push({ heading: heading[1]!.trim(), lines: [line], headed: true });
      continue;
    }
    current.lines.push(line);
  }
  return sections.map(({ heading, lines, headed }) => ({
    heading,
    text: lines.join("\n"),
    body: (headed ? lines.slice(1) : lines).join("\n"),
  }));
}

/** Paragraphs: split at two or more line breaks, trimmed, empties left out. */
export function paragraphsOf(text: string): string[] {
  return text
    .split(/\n{2,}/)
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

export const wordCount = (text: string): number => text.match(/\S+/g)?.length ?? 0;

/** The section a heading names: an exact match ignoring case, else the first that contains it. */
export function findSection(sections: readonly TextSection[], heading: string): TextSection | undefined {
  const wanted = heading.trim().toLowerCase();
  const headed = sections.filter((section) => section.heading !== "");
  return (
    headed.find((section) => section.heading.toLowerCase() === wanted) ?? headed.find((section) => section.heading.toLowerCase().includes(wanted))
  );
}
