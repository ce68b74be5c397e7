import type { HostBytes, HostChannel, KorvelHost } from "./bridge";

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted stand-in for the shell's host object, for page tests. */
export class FakeHost implements KorvelHost {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(json: string) => void>>();
  private readonly channels = new Map<number, (json: string) => void>();
  private nextChannel = 1;

  /** A handler returns the result or throws the rejection value. */
  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  async invoke(name: string, argsJson: string): Promise<string> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) throw `Command ${name} not found`;
    const result = await handler(args);
    return JSON.stringify(result ?? null);
  }

  /**
   * A bytes command's handler returns a Uint8Array, or {bytes, length} to
   * announce a length other than the bytes' own.
   */
  async invokeBytes(name: string, argsJson: string): Promise<HostBytes> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) throw `Command ${name} not found`;
    const result = (await handler(args)) as Uint8Array | { bytes: Uint8Array; length: number };
    const bytes = result instanceof Uint8Array ? result : result.bytes;
    const copy = bytes.slice().buffer;
    return { bytes: copy, length: result instanceof Uint8Array ? bytes.byteLength : result.length };
  }

  listen(event: string, handler: (json: string) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  channel(handler: (json: string) => void): HostChannel {
    const id = this.nextChannel++;
    this.channels.set(id, handler);
    return { id, close: () => this.channels.delete(id) };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(JSON.stringify(payload));
  }

  send(channelId: number, message: unknown): void {
    this.channels.get(channelId)?.(JSON.stringify(message));
  }
}
