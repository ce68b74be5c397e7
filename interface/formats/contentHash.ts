// The identifier of every image asset and of template texts: two 32-bit lanes
// over the bytes (FNV-1a and a position-salted multiply) and the byte count, so
// equal bytes always share one id.

export function contentHash(bytes: Uint8Array): string {
  let a = 0x811c9dc5;
  let b = 0x01000193;
  for (let i = 0; i < bytes.length; i++) {
    const byte = bytes[i]!;
    a = Math.imul(a ^ byte, 0x01000193) >>> 0;
    b = (Math.imul(b ^ byte, 0x85ebca6b) + i) >>> 0;
  }
  const hex8 = (n: number) => n.toString(16).padStart(8, "0");
  return hex8(a) + hex8(b) + bytes.length.toString(16);
}

const encoder = new TextEncoder();

/** The hash of a text's UTF-8 bytes. */
export function textContentHash(text: string): string {
  return contentHash(encoder.encode(text));
}
