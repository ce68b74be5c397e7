import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { formatByteSize } from "../privacy/screening";
import { privacyModelPins } from "../privacy/screening";
import { usePrivacyMode } from "../privacy/privacyInstance";
import { privacyPreferences } from "../privacy/privacyPreferences";
import { PrivacyStatusLine } from "../privacy/PrivacyStatusLine";
import { PrivacyTermsBody, PrivacyTermsDialog, pinnedTotal, type TermsMode } from "../privacy/PrivacyTermsDialog";
import { ConsentField } from "./ConsentField";
import { Section, type SectionProps } from "./sections";

// The settings dialog's "Privacy" section: the usage-data consent first, then
// privacy mode: the switch, the model's status with its
// actions, the two device choices, and the model's terms. Everything applies
// at once; nothing here waits for Save.

export const NOT_STORED_CONFIRM =
  "Couldn't save this on this device. Mark all private will ask in this window, but may not ask after Korvel restarts.";

export function PrivacySection(_props: SectionProps) {
  const { state, policy, controller } = usePrivacyMode();
  const preferences = privacyPreferences();
  const choices = useSyncExternalStore(preferences.subscribe, preferences.snapshot);
  const pins = privacyModelPins();
  const size = formatByteSize(pinnedTotal(pins));
  const [terms, setTerms] = useState<TermsMode | null>(null);
  const [showTerms, setShowTerms] = useState(false);
  const askedForReview = useRef(false);

  // The terms are put in front of the user once while they are what holds privacy mode up.
  useEffect(() => {
    if (state.kind === "needsAssent" && !askedForReview.current) {
      askedForReview.current = true;
      setTerms("review");
    }
  }, [state.kind]);

  const on = policy === true;
  return (
    <Section title="Privacy — applies immediately">
      <ConsentField />
      <div className="settings-field">
        <p className="settings-field-label">Experimental privacy mode — applies immediately</p>
        <label className="settings-check">
          <input
            type="checkbox"
            checked={on}
            disabled={state.kind === "checking"}
            onChange={(event) => {
              if (!event.target.checked) void controller.disable();
              else if (controller.termsAccepted()) void controller.enable();
              else setTerms("enabling");
            }}
          />
          <span>Screen private details on this device before sending</span>
        </label>
        <p className="settings-hint">
          Names, organisations, places, dates, contact details and account numbers are replaced with placeholders before any text reaches Korvel's
          service, and put back on this device when the answer returns. Detected and marked spans are highlighted in the document. Switching this
          on downloads a {size} model once, from Hugging Face; nothing about your documents is sent for the download.
        </p>
        <PrivacyStatusLine state={state} controller={controller} totalBytes={pinnedTotal(pins)} onReviewTerms={() => setTerms("review")} />
      </div>
      <div className="settings-field">
        <label className="settings-check">
          <input type="checkbox" checked={choices.shimmer} onChange={(event) => preferences.setShimmer(event.target.checked)} />
          <span>Shimmer private underlines</span>
        </label>
        <p className="settings-hint">
          Gently shimmer the pencil hatch below private details. Turn off for a static hatch. Follows your device's reduced motion preference.
        </p>
      </div>
      <div className="settings-field">
        <label className="settings-check">
          <input
            type="checkbox"
            checked={choices.confirmMarkAll}
            disabled={choices.confirmMarkAll}
            onChange={(event) => {
              if (event.target.checked) preferences.confirmMarkAllAgain();
            }}
          />
          <span>Confirm before marking all private</span>
        </label>
        <p className="settings-hint">
          {choices.confirmMarkAll
            ? "Mark all private marks every copy of the selected text in the document, and asks first with the rules it matches by. To stop it asking, tick “Don't show this again” when you confirm."
            : "Off: you chose not to be asked before Mark all private marks every copy of the selected text. Tick to be asked again."}
        </p>
        {choices.confirmNotStored && (
          <p className="settings-field-error" role="alert">
            {NOT_STORED_CONFIRM}
          </p>
        )}
      </div>
      <div className="settings-field">
        <button type="button" className="link-button privacy-terms-toggle" aria-expanded={showTerms} onClick={() => setShowTerms(!showTerms)}>
          {showTerms ? "Hide model terms and notices" : "Model terms and notices"}
        </button>
        {showTerms && <PrivacyTermsBody pins={pins} />}
      </div>
      <p className="settings-hint privacy-note">
        Experimental: detection is imperfect. Some details will be missed and some ordinary words masked, and while the mode is on the agent sees
        placeholders instead of the real values. It is not suitable for classified or regulated information and is not a compliance guarantee. Mark
        anything it misses as private in the document.
      </p>
      {terms && (
        <PrivacyTermsDialog
          mode={terms}
          pins={pins}
          onCancel={() => setTerms(null)}
          onAccept={() => {
            setTerms(null);
            controller.acceptTerms();
          }}
        />
      )}
    </Section>
  );
}
