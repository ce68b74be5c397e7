import type { VoicePhase } from "./controller";
import type { VoiceAvailability } from "./feature";
import { buttonLabel, buttonVisual, HELP_LINE, isLive } from "./labels";
import { VoiceButton } from "./VoiceButton";

/** Beside the document: the voice button, the mute toggle, the help line and the words heard. */
export function VoiceDock({ phase, availability, muted, heard, level, onStart, onStop, onToggleMute }: {
  phase: VoicePhase;
  availability: VoiceAvailability;
  muted: boolean;
  heard: string;
  level: () => number;
  onStart: () => void;
  onStop: () => void;
  onToggleMute: () => void;
}) {
  const live = isLive(phase);
  const disabled = !live && !availability.available;
  const visual = buttonVisual(phase);
  return (
    <div className="voice-dock" data-phase={phase}>
      <VoiceButton
        visual={visual}
        level={level}
        label={buttonLabel(phase, disabled, availability)}
        pressed={live}
        disabled={disabled}
        phase={phase}
        onPress={() => (live ? onStop() : onStart())}
        onCancel={() => {
          if (live && phase !== "stopping") onStop();
        }}
      />
      {(phase === "active" || phase === "working") && (
        <button
          type="button"
          className="voice-mute"
          aria-pressed={muted}
          title={muted ? "Unmute the microphone" : "Mute the microphone"}
          onClick={onToggleMute}
        >
          {muted ? "Unmute" : "Mute"}
        </button>
      )}
      {live && (
        <div className="voice-dock-text">
          <p className="voice-help">{HELP_LINE}</p>
          {heard !== "" && (
            <p className="voice-heard" aria-hidden="true">
              {heard}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
