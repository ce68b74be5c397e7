// An HTML token's text as the body the framework reads it into: parsed into a
// document of its own, which has no browsing context, so nothing in it runs or
// loads; and without the texts that are a line break alone or a line break and
// two white-space characters (the indentation between tags, mostly), which the
// framework drops. The framework finds them by reading the value of every
// node's every child; only texts can be such, and only of one or three code
// units, so the texts alone are walked and only those are read.

const LINE_BREAK_TEXT = /^(\n\s\s|\n)$/;

let reader: DOMParser | undefined;

/** The body the framework's `elementFromString` makes of the HTML: the same tree. */
export function htmlBody(html: string): HTMLElement {
  reader ??= new window.DOMParser();
  const body = reader.parseFromString(`<body>${html}</body>`, "text/html").body;
  const walker = body.ownerDocument.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  const dropped: Node[] = [];
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const length = (node as Text).length;
    if ((length === 1 || length === 3) && LINE_BREAK_TEXT.test((node as Text).data)) dropped.push(node);
  }
  // Taken out once the walk is done, so that the walker does not lose its place.
  for (const node of dropped) node.parentNode!.removeChild(node);
  return body;
}
