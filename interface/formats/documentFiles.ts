import type { GrantedFiles } from "./grantedFiles";
import { importMarkdown, type ImportedMarkdown } from "./markdownImport";
import { readDocumentFile, writeDocumentFile, type DocumentFile } from "./mdannFile";

// Documents through grants: a `.mdann` read with the fingerprint every later
// write of its path must present, a save that presents it, and a Markdown file
// opened as a new document.

export async function openDocumentGrant(files: GrantedFiles, grantId: string): Promise<{ file: DocumentFile; fingerprint: string }> {
  const { contents, fingerprint } = await files.readGranted(grantId, false);
  return { file: readDocumentFile(contents), fingerprint };
}

/** Writes the file text; answers the new fingerprint. Nothing is written when the writer refuses. */
export async function saveDocumentGrant(files: GrantedFiles, grantId: string, file: DocumentFile, expected: string | null): Promise<string> {
  const text = writeDocumentFile(file);
  return files.writeGranted(grantId, text, false, expected);
}

export async function importMarkdownGrant(files: GrantedFiles, grantId: string): Promise<ImportedMarkdown> {
  const { contents } = await files.readGranted(grantId, false);
  return importMarkdown(contents);
}
