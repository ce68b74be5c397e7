import { useState } from "react";
import { DISCLOSURE_POINTS, voiceDisclosure } from "../voice/disclosure";
import { Section, type SectionProps } from "./sections";

/** What voice editing does with speech, and bringing its notice back. */
export function VoiceSection(_props: SectionProps) {
  const [disclosure] = useState(() => voiceDisclosure());
  const [pending, setPending] = useState(() => disclosure.pending());
  return (
    <Section title="Voice editing">
      <details className="settings-voice">
        <summary>Voice editing: privacy and how to use it</summary>
        <ol className="voice-disclosure-points">
          {DISCLOSURE_POINTS.map((point) => (
            <li key={point}>{point}</li>
          ))}
        </ol>
      </details>
      <div className="settings-field">
        <button
          type="button"
          className="button"
          disabled={pending}
          onClick={() => {
            disclosure.reset();
            setPending(disclosure.pending());
          }}
        >
          Show this disclosure before the next voice session
        </button>
      </div>
    </Section>
  );
}
