// A benchmark document of a given size: the same text as Markdown (what Korvel
// opens) and as plain HTML (what the bare web view shows), headings, paragraphs
// and lists in the proportions of a long report. Deterministic.
import { writeFileSync } from "node:fs";
import { join } from "node:path";

const WORDS = (
  "the report budget plan team review quarter customer delivery schedule risk owner measure result decision " +
  "pilot evidence summary draft section change agent comment proposal account service window editor market " +
  "growth supplier contract invoice payment forecast estimate revenue margin capacity staff training process"
).split(" ");

export const LAST_LINE = "This is the last paragraph of the benchmark document.";

function* blocks() {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const sentence = () => {
    const count = 8 + (next() % 12);
    const words = Array.from({ length: count }, () => WORDS[next() % WORDS.length]);
    words[0] = words[0][0].toUpperCase() + words[0].slice(1);
    return `${words.join(" ")}.`;
  };
  for (let section = 1; ; section++) {
    yield { kind: "heading", text: `Section ${section}: ${sentence().slice(0, -1)}` };
    for (let i = 0; i < 4; i++) yield { kind: "paragraph", text: Array.from({ length: 3 + (next() % 4) }, sentence).join(" ") };
    if (section % 3 === 0) yield { kind: "list", items: Array.from({ length: 4 }, sentence) };
  }
}

const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;");

/** Writes NAME.md and NAME.html of about `bytes` bytes of Markdown into `dir`; answers their paths. */
export function writeDocument(dir, name, bytes) {
  const markdown = [];
  const html = [];
  let size = 0;
  for (const block of blocks()) {
    if (size >= bytes) break;
    let md;
    if (block.kind === "heading") {
      md = `## ${block.text}`;
      html.push(`<h2>${escape(block.text)}</h2>`);
    } else if (block.kind === "paragraph") {
      md = block.text;
      html.push(`<p>${escape(block.text)}</p>`);
    } else {
      md = block.items.map((item) => `- ${item}`).join("\n");
      html.push(`<ul>${block.items.map((item) => `<li>${escape(item)}</li>`).join("")}</ul>`);
    }
    markdown.push(md);
    size += md.length + 2;
  }
  markdown.push(LAST_LINE);
  html.push(`<p>${LAST_LINE}</p>`);
  const md = join(dir, `${name}.md`);
  const page = join(dir, `${name}.html`);
  writeFileSync(md, `${markdown.join("\n\n")}\n`);
  writeFileSync(page, `<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>${name}</title></head><body>\n${html.join("\n")}\n</body></html>\n`);
  return { md, html: page };
}
