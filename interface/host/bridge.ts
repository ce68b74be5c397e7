// The only module that touches window.korvelHost, the object the shell injects.
// Everything else goes through invoke() and listen() below.

export interface HostChannel {
  id: number;
  close(): void;
}

/** A binary answer as it arrived, with the length the host announced for it. */
export interface HostBytes {
  bytes: ArrayBuffer;
  length: number;
}

export interface KorvelHost {
  invoke(name: string, argsJson: string): Promise<string>;
  invokeBytes(name: string, argsJson: string): Promise<HostBytes>;
  listen(event: string, handler: (payloadJson: string) => void): () => void;
  channel(handler: (messageJson: string) => void): HostChannel;
}

/** The executable's build switches, handed over with the bridge (both executables embed one page build). */
export interface HostSwitches {
  voiceEditing: boolean;
}

declare global {
  interface Window {
    korvelHost?: KorvelHost;
    korvelSwitches?: Partial<HostSwitches>;
  }
}

let override: KorvelHost | undefined;

/** Tests put a scripted host in place of the real one. */
export function setHostForTesting(host: KorvelHost | undefined): void {
  override = host;
}

export function currentHost(): KorvelHost | undefined {
  return override ?? (typeof window === "undefined" ? undefined : window.korvelHost);
}

export function runsInHost(): boolean {
  return currentHost() !== undefined;
}

/** Whether the executable has voice editing switched on; off outside the host. */
export function voiceEditingSwitchedOn(): boolean {
  return typeof window !== "undefined" && window.korvelSwitches?.voiceEditing === true;
}
