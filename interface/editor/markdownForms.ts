import { Extension } from "@tiptap/core";

// How a Markdown file wrote what the document shows the same either way, kept
// so that the file reads back as it was: whether a list was tight (items on
// consecutive lines) or loose (items parted by blank lines), and whether a link
// was a bare address, and the <img> tag an image was read from. Null where
// nothing was read: the writer's usual form.
// Neither is shown or copied as HTML.
const kept = { default: null, rendered: false, keepOnSplit: true };

export const MarkdownForms = Extension.create({
  name: "markdownForms",
  addGlobalAttributes() {
    return [
      { types: ["bulletList", "orderedList"], attributes: { tight: kept } },
      { types: ["link"], attributes: { bare: kept } },
      { types: ["image"], attributes: { htmlTag: kept } },
    ];
  },
});
