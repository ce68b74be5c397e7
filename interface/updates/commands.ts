import { Channel, invoke } from "../host/invoke";

/** The host's update offer (release version, notes, publication date). */
export interface UpdateOffer {
  version: string;
  notes: string | null;
  date: string | null;
}

/** The host's phase record of the update flow. */
export type UpdateState =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "available" | "downloading" | "ready" | "installing"; generation: number; offer: UpdateOffer }
  | { phase: "installed"; version: string };

export interface UpdateStatus {
  enabled: boolean;
  disabledReason: string | null;
  currentVersion: string;
  channel: "stable" | "staging";
  exitsToInstall: boolean;
  phase: UpdateState;
}

export interface DownloadProgress {
  generation: number;
  received: number;
  total: number | null;
}

/** The update commands as the controller uses them. */
export interface UpdateTransport {
  status(): Promise<UpdateStatus>;
  check(): Promise<UpdateState>;
  download(generation: number, onMessage: (message: DownloadProgress) => void): Promise<UpdateState>;
  cancelDownload(): Promise<boolean>;
  install(generation: number): Promise<UpdateState>;
  restart(): Promise<null>;
}

export const hostUpdateTransport: UpdateTransport = {
  status: () => invoke<UpdateStatus>("update_status"),
  check: () => invoke<UpdateState>("update_check"),
  download: async (generation, onMessage) => {
    const channel = new Channel<DownloadProgress>(onMessage);
    try {
      return await invoke<UpdateState>("update_download", { generation, onProgress: channel });
    } finally {
      channel.close();
    }
  },
  cancelDownload: () => invoke<boolean>("update_cancel_download"),
  install: (generation) => invoke<UpdateState>("update_install", { generation }),
  restart: () => invoke<null>("update_restart"),
};
