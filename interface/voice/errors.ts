// The voice client's own failures: their messages are shown as they are.
export class VoiceStartError extends Error {
  override name = "VoiceStartError";
}
