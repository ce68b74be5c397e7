import { extensionForMediaType, type AssetTable } from "../editor/assets";
import { errorMessage } from "../host/errors";

// Markdown going out: every embedded image the text links to is written once
// into "{stem}_media" beside the export, and its "asset:" source becomes a
// relative link to that file.

export interface FileContents {
  contents: string;
  fingerprint: string;
}

/** The host's granted-file commands an export writes through; callers pass them, so a test can pass a fake. */
export interface GrantedFiles {
  readGranted(grantId: string, binary: boolean): Promise<FileContents>;
  /** Answers the new fingerprint. */
  writeGranted(grantId: string, contents: string, binary: boolean, expected: string | null): Promise<string>;
  /** Writes one file into the media folder beside the granted export. */
  writeGrantedMedia(grantId: string, name: string, contents: string): Promise<void>;
}

export interface MediaFile {
  /** Absolute path of the file to write. */
  path: string;
  /** The image bytes in base64. */
  data: string;
}

export interface MappedMarkdown {
  markdown: string;
  files: MediaFile[];
}

const MD_ENDING = /\.md$/i;
const lastSeparator = (path: string) => Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));

/** The file name of a path, after its last "/" or "\". */
export const fileNameOf = (path: string) => path.slice(lastSeparator(path) + 1);

/** A chosen file's name without its ".md" ending, as the media folder is named. */
export const exportStem = (path: string) => fileNameOf(path).replace(MD_ENDING, "");

// Percent-encodes as UTF-8, keeping what a URL may hold as it is; a lone
// surrogate, which has no UTF-8 form, is written as U+FFFD.
function encodeLink(link: string): string {
  const wellFormed = link.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
  return encodeURI(wellFormed).replace(/#/g, "%23").replace(/\?/g, "%3F");
}

export function mapMarkdownMedia(markdown: string, targetPath: string, assets?: AssetTable | null): MappedMarkdown {
  if (!assets || Object.keys(assets).length === 0) return { markdown, files: [] };
  const base = targetPath.replace(MD_ENDING, "");
  const at = lastSeparator(targetPath);
  const separator = at < 0 ? "/" : targetPath[at]!;
  const folder = `${fileNameOf(base)}_media`;
  const files: MediaFile[] = [];
  const written = new Set<string>();
  const mapped = markdown.replace(/asset:([0-9a-f]+)/g, (match, id: string) => {
    if (!Object.hasOwn(assets, id)) return match;
    const asset = assets[id]!;
    const name = `${id}.${extensionForMediaType(asset.mime)}`;
    if (!written.has(id)) {
      written.add(id);
      files.push({ path: `${base}_media${separator}${name}`, data: asset.data });
    }
    return encodeLink(`${folder}/${name}`);
  });
  return { markdown: mapped, files };
}

export interface ExportTarget {
  grantId: string;
  path: string;
  /** The fingerprint last read or written for the path; null for a new file. */
  expected: string | null;
}

export function markdownExportFailure(targetPath: string, error: unknown, mediaPlanned: boolean): string {
  const message = `Couldn't export ${fileNameOf(targetPath)}: ${errorMessage(error)}`;
  return mediaPlanned ? `${message} ${exportStem(targetPath)}_media may be left beside it.` : message;
}

/**
 * Writes the media files in order of first use, then the Markdown text with one
 * final line feed. Answers the text file's new fingerprint; a failure throws the
 * export's message, and files already written stay.
 */
export async function writeMarkdownExport(files: GrantedFiles, target: ExportTarget, markdown: string, assets?: AssetTable | null): Promise<string> {
  const mapped = mapMarkdownMedia(markdown, target.path, assets);
  try {
    for (const media of mapped.files) await files.writeGrantedMedia(target.grantId, fileNameOf(media.path), media.data);
    return await files.writeGranted(target.grantId, `${mapped.markdown}\n`, false, target.expected);
  } catch (error) {
    throw new Error(markdownExportFailure(target.path, error, mapped.files.length > 0));
  }
}
