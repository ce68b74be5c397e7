// Runs inside headless Chromium (see same_templates.mjs): derives the templates
// of the bench document, as the editor gives it and as written, and of a few
// made-up documents, and dumps them, so two trees' outputs can be compared.
import { Editor } from "@tiptap/core";
import { editorExtensions } from "../../interface/editor/extensions";
import { parseMarkdownDocument } from "../../interface/editor/markdown";
import { deriveTemplate } from "../../interface/templates/deriveTemplate";
import { documentJson } from "./benchDocument";

// Every block a section's shape is read from, white space of every kind, private and proposed words, generic and specific titles.
const MADE = [
  "Intro before any heading.\n\n# Northwind plan\n\nSome words here\u00a0and\u3000there.\n\n## Risks & issues\n\n- a\n- b\n\n1. one\n2. two\n\n| Region | Share % |\n|---|---|\n| N | 1 |\n\n```mermaid\ngraph TD\n```\n\n```c#\nx\n```\n\n> quoted words\n\n![chart](c.png)\n\n## Next *steps*\n\nText `code` and **bold**.  \nAfter a break.\n",
  "# Plan\n\n## Goals\n\n### Short term\n\n## Status https://intranet.example/x update\n\nshort\n\n## 2025 hiring in Berlin\n\n" + "word ".repeat(130) + "\n",
  "## Only sections\n\n" + Array.from({ length: 70 }, (_, i) => `## Risks\n\n${"w ".repeat(3 + (i % 5))}`).join("\n\n"),
];

function dumpTemplates(): string[] {
  const editor = new Editor({ extensions: editorExtensions(undefined, null, {}), content: documentJson() });
  const out = [JSON.stringify(deriveTemplate(editor.getJSON()))];
  editor.commands.insertContentAt(editor.state.doc.content.size - 1, "x");
  out.push(JSON.stringify(deriveTemplate(editor.getJSON())));
  editor.destroy();
  out.push(JSON.stringify(deriveTemplate(documentJson())));
  for (const text of MADE) out.push(JSON.stringify(deriveTemplate(parseMarkdownDocument(text))));
  return out;
}

declare global {
  interface Window {
    dumpTemplates: typeof dumpTemplates;
  }
}
window.dumpTemplates = dumpTemplates;
