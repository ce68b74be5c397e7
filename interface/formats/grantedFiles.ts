import { invoke } from "../host/invoke";

// The host's granted-file commands, as the formats use them. Callers pass an
// implementation, so imports and exports can run against a fake in tests.

export interface FileContents {
  contents: string;
  fingerprint: string;
}

export interface GrantedFiles {
  readGranted(grantId: string, binary: boolean): Promise<FileContents>;
  /** Answers the new fingerprint. */
  writeGranted(grantId: string, contents: string, binary: boolean, expected: string | null): Promise<string>;
  /** Writes one file into the media folder beside the granted export. */
  writeGrantedMedia(grantId: string, name: string, contents: string): Promise<void>;
}

export const hostGrantedFiles: GrantedFiles = {
  readGranted: (grantId, binary) => invoke<FileContents>("read_granted", { grantId, binary }),
  writeGranted: (grantId, contents, binary, expected) => invoke<string>("write_granted", { grantId, contents, binary, expected }),
  writeGrantedMedia: async (grantId, name, contents) => {
    await invoke("write_granted_media", { grantId, name, contents });
  },
};
