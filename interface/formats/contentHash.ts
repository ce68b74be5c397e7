// The identifier of every image asset and of template texts: two 32-bit lanes
// over the bytes (FNV-1a and a position-salted multiply) and the byte count, so
// equal bytes always share one id.

const hex8 = (n: number) => n.toString(16).padStart(8, "0");

export function contentHash(bytes: Uint8Array): string {
  let a = 0x811c9dc5;
  let b = 0x01000193;
  for (let i = 0; i < bytes.length; i++) {
    const byte = bytes[i]!;
    a = Math.imul(a ^ byte, 0x01000193) >>> 0;
    b = (Math.imul(b ^ byte, 0x85ebca6b) + i) >>> 0;
  }
  return hex8(a) + hex8(b) + bytes.length.toString(16);
}

/**
 * The hash of a text's UTF-8 bytes (a lone surrogate as U+FFFD, as an encoder
 * writes it), the bytes made one at a time as they are hashed: a template of
 * 100 KB is hashed on every compile, and encoding it first copies it whole.
 */
export function textContentHash(text: string): string {
  let a = 0x811c9dc5;
  let b = 0x01000193;
  let i = 0;
  const bytes = [0, 0, 0, 0];
  for (let at = 0; at < text.length; at++) {
    let code = text.charCodeAt(at);
    let count = 1;
    if (code < 0x80) bytes[0] = code;
    else {
      if (code >= 0xd800 && code <= 0xdfff) {
        const next = code <= 0xdbff && at + 1 < text.length ? text.charCodeAt(at + 1) : 0;
        if (next >= 0xdc00 && next <= 0xdfff) {
          code = 0x10000 + ((code - 0xd800) << 10) + (next - 0xdc00);
          at += 1;
        } else code = 0xfffd;
      }
      count = code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
      for (let byte = count - 1; byte > 0; byte--) {
        bytes[byte] = 0x80 | (code & 0x3f);
        code >>= 6;
      }
      bytes[0] = (0xf00 >> count) & 0xff | code;
    }
    for (let byte = 0; byte < count; byte++) {
      a = Math.imul(a ^ bytes[byte]!, 0x01000193) >>> 0;
      b = (Math.imul(b ^ bytes[byte]!, 0x85ebca6b) + i) >>> 0;
      i += 1;
    }
  }
  return hex8(a) + hex8(b) + i.toString(16);
}
