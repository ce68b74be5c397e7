import type { VoiceState } from "./feature";
import { badgeLabel, badgeText, badgeTone } from "./labels";

/** The toolbar's short word on voice editing; a click opens Settings. */
export function VoiceStatusBadge({ voice, onOpen }: { voice: VoiceState; onOpen: () => void }) {
  const label = badgeLabel(voice.view, voice.availability);
  if (label === null) return null;
  const text = badgeText(voice.view, voice.availability);
  const tone = badgeTone(voice.view, label);
  return (
    <button
      type="button"
      className={`voice-badge voice-badge-${tone}`}
      title={text}
      aria-label={`Voice editing: ${text} Open voice information in Settings.`}
      data-tone={tone}
      onClick={onOpen}
    >
      {label}
    </button>
  );
}
