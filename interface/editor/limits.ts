// The limits every document, file and embedded image must respect. Each check
// throws an Error whose message is the text the user sees; callers keep their
// previous state when one fails.

export const MAX_FILE_BYTES = 64 * 1024 * 1024;
export const MAX_DOCUMENT_NODES = 200_000;
export const MAX_NESTING_DEPTH = 128;
export const MAX_EMBEDDED_IMAGES = 2_048;
export const MAX_IMAGE_BYTES = 16 * 1024 * 1024;

export const FILE_TOO_LARGE = "This file exceeds Korvel's 64 MiB limit. Split it into smaller documents.";
export const TOO_MANY_NODES = "This document exceeds the 200,000-node limit. Split it into smaller documents.";
export const TOO_DEEP = "This document exceeds the nesting limit (128).";
export const TOO_MANY_IMAGES = "This document exceeds the 2,048 embedded-image limit.";
export const IMAGE_TOO_LARGE = "An embedded image exceeds the 16 MiB limit. Resize it before inserting it.";

/** Throws when the text's UTF-8 length exceeds the limit; counts only when it has to. */
export function checkTextSize(text: string, limit: number = MAX_FILE_BYTES): void {
  if (text.length > limit) throw new Error(FILE_TOO_LARGE);
  // Three bytes per code unit is the most UTF-8 needs, so most texts pass uncounted.
  if (text.length * 3 <= limit) return;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
    if (bytes > limit) throw new Error(FILE_TOO_LARGE);
  }
}

export function checkImageBytes(byteCount: number): void {
  if (byteCount > MAX_IMAGE_BYTES) throw new Error(IMAGE_TOO_LARGE);
}

/** Estimates the decoded size of base64 text from its length and padding. */
export function checkImageBase64(base64: string): void {
  let bytes = Math.floor((base64.length * 3) / 4);
  if (base64.endsWith("==")) bytes -= 2;
  else if (base64.endsWith("=")) bytes -= 1;
  checkImageBytes(bytes);
}

export interface LimitedDocument {
  doc?: unknown;
  assets?: Record<string, { data?: unknown }> | null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/**
 * Walks the tree before the asset table and throws the first limit message met.
 * `knownLeaves` tells arrays its caller knows hold no node with children, which are counted without being read.
 */
export function checkDocumentLimits(input: LimitedDocument, knownLeaves?: (nodes: unknown[]) => boolean): void {
  if (input.doc !== undefined) checkTree(input.doc, knownLeaves);
  const assets = input.assets;
  if (assets) {
    const ids = Object.keys(assets);
    if (ids.length > MAX_EMBEDDED_IMAGES) throw new Error(TOO_MANY_IMAGES);
    for (const id of ids) {
      const data = assets[id]?.data;
      checkImageBase64(typeof data === "string" ? data : "");
    }
  }
}

/** Whether none of the nodes has children; a loop, as a paragraph dense with tags has thousands. */
function leavesOnly(nodes: unknown[]): boolean {
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    if (typeof node === "object" && node !== null && Array.isArray((node as { content?: unknown }).content)) return false;
  }
  return true;
}

// The doc itself counts as one node, so a doc holding 199,999 others is at the limit.
// Iterative in document order, so a hostile tree cannot overflow the stack first.
function checkTree(root: unknown, knownLeaves: ((nodes: unknown[]) => boolean) | undefined): void {
  let count = 0;
  // Nodes and their depths side by side, so a tree of many nodes makes no object for each.
  const nodes: unknown[] = [root];
  const depths: number[] = [0];
  while (nodes.length > 0) {
    const node = nodes.pop();
    const depth = depths.pop()!;
    count++;
    if (count > MAX_DOCUMENT_NODES) throw new Error(TOO_MANY_NODES);
    if (depth > MAX_NESTING_DEPTH) throw new Error(TOO_DEEP);
    if (!isRecord(node) || !Array.isArray(node.content)) continue;
    const content = node.content as unknown[];
    // Children none of which has children (a paragraph's texts, most nodes of a
    // tree) come straight after their parent in document order: counted at once.
    if (content.length > 0 && (knownLeaves?.(content) === true || leavesOnly(content))) {
      if (count + 1 > MAX_DOCUMENT_NODES) throw new Error(TOO_MANY_NODES);
      if (depth + 1 > MAX_NESTING_DEPTH) throw new Error(TOO_DEEP);
      count += content.length;
      if (count > MAX_DOCUMENT_NODES) throw new Error(TOO_MANY_NODES);
      continue;
    }
    for (let i = content.length - 1; i >= 0; i--) {
      nodes.push(content[i]);
      depths.push(depth + 1);
    }
  }
}
