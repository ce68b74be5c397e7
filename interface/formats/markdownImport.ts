import type { JSONContent } from "@tiptap/core";
import { assetSrc, type AssetRecord } from "../editor/assets";
import { checkDocumentLimits, checkImageBase64 } from "../editor/limits";
import { parseMarkdownDocument } from "../editor/markdown";
import { contentHash } from "./contentHash";

// Markdown coming in: the framework's parser under the document extensions, then
// images embedded as base64 data URLs become assets named by their content hash,
// so the same picture in two files is one asset.

export interface ImportedMarkdown {
  doc: JSONContent;
  assets?: Record<string, AssetRecord>;
}

// "data:" type ";param"* "," payload, with the last parameter "base64".
const DATA_URL = /^data:([^,;]*)((?:;[^,;]*)*),([\s\S]*)$/;

interface DataImage {
  mime: string;
  payload: string;
}

function base64DataImage(src: unknown): DataImage | undefined {
  if (typeof src !== "string") return undefined;
  const match = DATA_URL.exec(src);
  if (!match || !/;base64$/i.test(match[2]!)) return undefined;
  return { mime: match[1]!, payload: match[3]!.replace(/\s+/g, "") };
}

function decodeBase64(payload: string): Uint8Array | undefined {
  let binary: string;
  try {
    binary = atob(payload);
  } catch {
    return undefined;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The tree with base64 data-URL images turned into assets; other sources stay as they are. */
export function extractDataImages(doc: JSONContent): ImportedMarkdown {
  const assets: Record<string, AssetRecord> = {};
  const visit = (node: JSONContent): JSONContent => {
    if (node.type === "image") {
      const image = base64DataImage(node.attrs?.src);
      if (!image) return node;
      checkImageBase64(image.payload);
      const bytes = decodeBase64(image.payload);
      if (!bytes) return node;
      const id = contentHash(bytes);
      if (!Object.hasOwn(assets, id)) {
        const asset: AssetRecord = { mime: image.mime === "" ? "application/octet-stream" : image.mime, data: image.payload };
        const alt = node.attrs?.alt;
        if (typeof alt === "string" && alt !== "") asset.alt = alt;
        assets[id] = asset;
      }
      return { ...node, attrs: { ...node.attrs, src: assetSrc(id) } };
    }
    if (!node.content) return node;
    let changed = false;
    const content = node.content.map((child) => {
      const next = visit(child);
      if (next !== child) changed = true;
      return next;
    });
    return changed ? { ...node, content } : node;
  };
  const result = visit(doc);
  const imported: ImportedMarkdown = { doc: result };
  if (Object.keys(assets).length > 0) imported.assets = assets;
  checkDocumentLimits(imported);
  return imported;
}

/** A Markdown text as a document tree and its assets. Throws with the user's message on a limit. */
export function importMarkdown(text: string): ImportedMarkdown {
  return extractDataImages(parseMarkdownDocument(text));
}
