import { useEffect, useRef, useState } from "react";
import { changeCrashConsent, crashConsentEnabled, crashConsentKnown, onCrashConsentChange } from "../diagnostics/consent";
import { errorMessage } from "../host/errors";
import { reportError } from "../ui/errorReports";

// "Send anonymous usage data": the one choice behind usage signals and crash
// reports, applied at once by both tiers.

export const CONSENT_LABEL = "Send anonymous usage data";
export const CONSENT_HINT =
  "Helps me understand which features get used, and reports crashes when something goes wrong. Never includes your documents, file names, folders, or API keys.";

export function ConsentField() {
  const [known, setKnown] = useState(crashConsentKnown);
  const [shown, setShown] = useState(crashConsentEnabled);
  const [inFlight, setInFlight] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLInputElement>(null);
  const busy = useRef(false);

  useEffect(
    () =>
      onCrashConsentChange(() => {
        setKnown(crashConsentKnown());
        if (!busy.current) setShown(crashConsentEnabled());
      }),
    [],
  );
  useEffect(() => {
    if (box.current) box.current.indeterminate = !known;
  }, [known]);

  const change = (value: boolean) => {
    if (busy.current || !crashConsentKnown()) return;
    const previous = crashConsentEnabled();
    busy.current = true;
    setInFlight(true);
    setShown(value);
    setError(null);
    changeCrashConsent(value)
      .catch((failure: unknown) => {
        reportError(failure, { flow: "settings", handled: true });
        setShown(previous);
        setError(errorMessage(failure));
      })
      .finally(() => {
        busy.current = false;
        setInFlight(false);
        setKnown(crashConsentKnown());
      });
  };

  return (
    <div className="settings-field">
      <label className="settings-check">
        <input
          ref={box}
          type="checkbox"
          checked={known && shown}
          disabled={!known || inFlight}
          onChange={(event) => change(event.target.checked)}
        />
        <span>{CONSENT_LABEL}</span>
      </label>
      <p className="settings-hint">{CONSENT_HINT}</p>
      {error && (
        <p className="settings-field-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
