import { Fragment, useEffect, useId, useRef, useState, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { VoiceSection } from "./VoiceSection";
import { useDismissLayer } from "../ui/dismissStack";
import { keepTabInside, useReturnFocus } from "../ui/focusTrap";
import { AppearanceSection, ExperimentalSection, ProviderSection, Section, SpellingSection, WebSearchSection, type SectionProps } from "./sections";
import { PrivacySection } from "./PrivacySection";
import { SettingsForm } from "./settingsForm";
import "./settings.css";

/**
 * The dialog's sections, top to bottom. A section is a component over the
 * shared form (SectionProps); adding one is adding its entry here. Places kept
 * for sections still to come: the usage-data consent checkbox goes first, above
 * privacy mode; voice and Cloud Sync follow web search; the block-number
 * checkbox joins Appearance.
 */
export const SETTINGS_SECTIONS: { id: string; Component: ComponentType<SectionProps> }[] = [
  { id: "privacy", Component: PrivacySection },
  { id: "provider", Component: ProviderSection },
  { id: "search", Component: WebSearchSection },
  { id: "voice", Component: VoiceSection },
  { id: "appearance", Component: AppearanceSection },
  { id: "spelling", Component: SpellingSection },
  { id: "experimental", Component: ExperimentalSection },
];

/** `cloudSync`: the Cloud Sync switch and folder, given by the window where the build has Cloud Sync. */
export function SettingsDialog({ onClose, cloudSync }: { onClose: () => void; cloudSync?: ReactNode }) {
  const [form] = useState(() => new SettingsForm());
  const state = useSyncExternalStore(form.subscribe, form.snapshot);
  const dialog = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useDismissLayer(true, dialog, onClose);
  useReturnFocus(true);

  useEffect(() => {
    void form.load();
    return () => form.dispose();
  }, [form]);

  useEffect(() => {
    const element = dialog.current;
    if (element && !element.contains(document.activeElement)) element.focus();
  }, []);


  const hostReadOnly = state.readFailure !== null;
  return (
    <div className="modal-scrim">
      <div ref={dialog} className="settings-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} onKeyDown={keepTabInside}>
        <h2 id={titleId} className="settings-title">
          Settings
        </h2>
        {state.loading && <p className="settings-status">Loading settings…</p>}
        {hostReadOnly && (
          <p className="settings-read-only" role="alert">
            Your settings could not be read, so they cannot be changed here until this is fixed: {state.readFailure}
          </p>
        )}
        <form
          className="settings-body"
          onSubmit={(event) => {
            event.preventDefault();
            void form.save();
          }}
        >
          {SETTINGS_SECTIONS.map(({ id, Component }) => (
            <Fragment key={id}>
              <div data-section={id}>
                <Component form={form} state={state} hostReadOnly={hostReadOnly} close={onClose} />
              </div>
              {id === "search" && cloudSync && (
                <div data-section="cloud-sync">
                  <Section title="Cloud Sync">{cloudSync}</Section>
                </div>
              )}
            </Fragment>
          ))}
        </form>
        <div className="settings-footer">
          <div className="settings-footer-lines">
            {state.formError && (
              <p className="settings-field-error" role="alert">
                {state.formError}
              </p>
            )}
            {state.notice && (
              <p className="settings-notice" role="status">
                {state.notice}
              </p>
            )}
          </div>
          <div className="button-row">
            <button type="button" className="button" onClick={onClose}>
              Close
            </button>
            <button
              type="button"
              className="button primary"
              title="Saves the agent provider and web search; the other choices apply at once"
              disabled={state.saving || state.loading || hostReadOnly || !state.saved}
              onClick={() => void form.save()}
            >
              {state.saving ? "Saving…" : "Save"}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
