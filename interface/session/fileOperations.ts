import type { DocumentSession } from "./documentSession";

// The file operations the review controller offers its toolbar and keys. The
// window's session controller carries them out (`sessionFileLayer`); the file
// layer without files serves controllers made without a window (tests).

export interface FileLayer {
  newDocument(): Promise<void>;
  open(): Promise<void>;
  save(): Promise<void>;
  saveCopy(): Promise<void>;
  insertImage(): Promise<void>;
}

export type FileLayerFactory = (session: DocumentSession, resetForDocument: () => void) => FileLayer;

export const noFileLayer: FileLayerFactory = () => ({
  newDocument: async () => {},
  open: async () => {},
  save: async () => {},
  saveCopy: async () => {},
  insertImage: async () => {},
});
