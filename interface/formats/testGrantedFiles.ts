import { invoke } from "../host/invoke";
import type { FileContents, GrantedFiles } from "./markdownExport";

// The host's granted-file commands as the export tests drive them, over the
// test host.

export const hostGrantedFiles: GrantedFiles = {
  readGranted: (grantId, binary) => invoke<FileContents>("read_granted", { grantId, binary }),
  writeGranted: (grantId, contents, binary, expected) => invoke<string>("write_granted", { grantId, contents, binary, expected }),
  writeGrantedMedia: async (grantId, name, contents) => {
    await invoke("write_granted_media", { grantId, name, contents });
  },
};
