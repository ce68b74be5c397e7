import { useId, type ReactNode } from "react";
import { AUTH_REQUIRED_EVENT } from "../host/errors";
import type { ThemePreference } from "../ui/theme";
import { SIGN_IN_TO_USE_AI, type SettingsField, type SettingsForm, type SettingsState } from "./settingsForm";

// The dialog's sections. Each is one component over the shared form; the
// dialog lists them in SETTINGS_SECTIONS (SettingsDialog.tsx).

export interface SectionProps {
  form: SettingsForm;
  state: SettingsState;
  /** The host's settings could not be read: its fields cannot be changed. */
  hostReadOnly: boolean;
  /** Closes the dialog, for offers that lead to another surface. */
  close: () => void;
}

export function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="settings-section" aria-labelledby={id}>
      <h3 id={id} className="settings-section-title">
        {title}
      </h3>
      {children}
    </section>
  );
}

function FieldError({ id, text, offer, close }: { id: string; text: string | undefined; offer?: boolean; close?: () => void }) {
  if (!text) return null;
  return (
    <p id={id} className="settings-field-error" role="alert">
      {text}
      {offer && close && <SignInOffer close={close} />}
    </p>
  );
}

function SignInOffer({ close }: { close: () => void }) {
  return (
    <>
      {" "}
      <button
        type="button"
        className="link-button"
        onClick={() => {
          // The account dialog answers this event; it takes the window, so this one gives way.
          close();
          window.dispatchEvent(new Event(AUTH_REQUIRED_EVENT));
        }}
      >
        Sign in…
      </button>
    </>
  );
}

function TextField(props: {
  field: SettingsField;
  label: string;
  value: string;
  type?: "text" | "password" | "url";
  placeholder?: string;
  hint?: ReactNode;
  disabled: boolean;
  state: SettingsState;
  onChange: (value: string) => void;
  close: () => void;
}) {
  const id = useId();
  const error = props.state.errors[props.field];
  return (
    <div className="settings-field">
      <label htmlFor={id} className="settings-field-label">
        {props.label}
      </label>
      <input
        id={id}
        className="text-field"
        type={props.type ?? "text"}
        value={props.value}
        placeholder={props.placeholder}
        autoComplete="off"
        spellCheck={false}
        disabled={props.disabled}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? `${id}-error` : undefined}
        data-field={props.field}
        onChange={(event) => props.onChange(event.target.value)}
      />
      {props.hint && <p className="settings-hint">{props.hint}</p>}
      <FieldError id={`${id}-error`} text={error} offer={props.state.signInOffer === props.field} close={props.close} />
    </div>
  );
}

/** What a write-only key field says about the stored key. */
function keyStatus(stored: boolean | undefined, signedIn: boolean | undefined, close: () => void): ReactNode {
  if (signedIn === false)
    return (
      <>
        {SIGN_IN_TO_USE_AI}
        <SignInOffer close={close} />
      </>
    );
  if (stored) return "A key is stored. Leave this empty to keep it, or enter a new key to replace it.";
  return "No key is stored.";
}

export function ProviderSection({ form, state, hostReadOnly, close }: SectionProps) {
  const { form: values, saving, saved, signedIn } = state;
  const disabled = hostReadOnly || saving || !saved;
  const modeError = state.errors.providerMode;
  const modeErrorId = useId();
  const name = useId();
  return (
    <Section title="Agent provider">
      <div className="settings-choices" role="radiogroup" aria-label="Agent provider" aria-describedby={modeError ? modeErrorId : undefined}>
        <label className="settings-choice">
          <input type="radio" name={name} checked={values.providerMode === "managed"} disabled={disabled} onChange={() => form.edit({ providerMode: "managed" })} />
          <span>
            Korvel's AI service
            <span className="settings-choice-note">Answered with your Korvel account.</span>
          </span>
        </label>
        <label className="settings-choice">
          <input type="radio" name={name} checked={values.providerMode === "custom"} disabled={disabled} onChange={() => form.edit({ providerMode: "custom" })} />
          <span>
            Your own endpoint
            <span className="settings-choice-note">Any OpenAI-compatible chat-completions service, with your own key.</span>
          </span>
        </label>
      </div>
      <FieldError id={modeErrorId} text={modeError} offer={state.signInOffer === "providerMode"} close={close} />
      {values.providerMode === "custom" && (
        <div className="settings-fields">
          <TextField
            field="baseUrl"
            label="Base address"
            type="url"
            placeholder="https://api.example.com/v1"
            value={values.baseUrl}
            disabled={disabled}
            state={state}
            close={close}
            onChange={(baseUrl) => form.edit({ baseUrl })}
          />
          <TextField field="model" label="Model" value={values.model} disabled={disabled} state={state} close={close} onChange={(model) => form.edit({ model })} />
          <TextField
            field="apiKey"
            label="Provider key"
            type="password"
            placeholder={saved?.has_api_key ? "Stored — enter a new key to replace it" : "Enter a key"}
            value={values.apiKey}
            disabled={disabled || signedIn === false}
            hint={keyStatus(saved?.has_api_key, signedIn, close)}
            state={state}
            close={close}
            onChange={(apiKey) => form.edit({ apiKey })}
          />
        </div>
      )}
    </Section>
  );
}

export function WebSearchSection({ form, state, hostReadOnly, close }: SectionProps) {
  const { form: values, saving, saved, signedIn } = state;
  const disabled = hostReadOnly || saving || !saved;
  return (
    <Section title="Web search">
      <label className="settings-check">
        <input type="checkbox" checked={values.searchEnabled} disabled={disabled} onChange={(event) => form.edit({ searchEnabled: event.target.checked })} />
        <span>Let the agent search the web and read pages</span>
      </label>
      <FieldError id="settings-search-error" text={state.errors.searchEnabled} />
      <TextField
        field="searchApiKey"
        label="Search key"
        type="password"
        placeholder={saved?.has_search_key ? "Stored — enter a new key to replace it" : "Enter a key"}
        value={values.searchApiKey}
        disabled={disabled || signedIn === false}
        hint={keyStatus(saved?.has_search_key, signedIn, close)}
        state={state}
        close={close}
        onChange={(searchApiKey) => form.edit({ searchApiKey })}
      />
    </Section>
  );
}

const THEMES: { value: ThemePreference; label: string }[] = [
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
  { value: "system", label: "Follow the system" },
];

const LINE_NUMBERS_HINT =
  "One number per paragraph (including paragraphs inside lists and quotes), heading, code block or table — not per wrapped line of text, which would move whenever the window did. Numbers appear on their own while a voice session is running.";

export function AppearanceSection({ form, state }: SectionProps) {
  const name = useId();
  const hint = useId();
  return (
    <Section title="Appearance">
      <div className="settings-choices inline" role="radiogroup" aria-label="Colour theme">
        {THEMES.map((theme) => (
          <label key={theme.value} className="settings-choice">
            <input type="radio" name={name} checked={state.theme === theme.value} onChange={() => form.chooseTheme(theme.value)} />
            <span>{theme.label}</span>
          </label>
        ))}
      </div>
      <FieldError id="settings-theme-error" text={state.themeError ?? undefined} />
      <div className="settings-field">
        <label className="settings-check">
          <input type="checkbox" checked={state.lineNumbers} aria-describedby={hint} onChange={(event) => form.setLineNumbers(event.target.checked)} />
          <span>Always number the document’s blocks</span>
        </label>
        <p id={hint} className="settings-hint">
          {LINE_NUMBERS_HINT}
        </p>
        <FieldError id="settings-line-numbers-error" text={state.lineNumbersError ?? undefined} />
      </div>
    </Section>
  );
}

export function SpellingSection({ form, state, hostReadOnly }: SectionProps) {
  return (
    <Section title="Spelling">
      <p className="settings-hint">Words you added to your dictionary from the spelling menu.</p>
      {state.wordsFailure ? (
        <p className="settings-field-error" role="alert">
          {state.wordsFailure}
        </p>
      ) : state.words.length === 0 ? (
        <p className="settings-empty">{state.loading ? "Loading…" : "No words added yet."}</p>
      ) : (
        <ul className="settings-words" aria-label="Your words">
          {state.words.map((word) => (
            <li key={word} className="settings-word">
              <span className="settings-word-text">{word}</span>
              <button
                type="button"
                className="button small"
                aria-label={`Remove ${word}`}
                disabled={hostReadOnly || state.removing !== null}
                onClick={() => void form.removeWord(word)}
              >
                {state.removing === word ? "Removing…" : "Remove"}
              </button>
              {state.wordErrors[word] && (
                <p className="settings-field-error" role="alert">
                  {state.wordErrors[word]}
                </p>
              )}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

export function ExperimentalSection({ form, state }: SectionProps) {
  const options = [
    { name: "blanks", label: "Leave blanks for missing facts" },
    { name: "listening", label: "Words that listen in the comment box" },
  ] as const;
  return (
    <Section title="Experimental editing — applies from the next use">
      {options.map((option) => (
        <div key={option.name} className="settings-field">
          <label className="settings-check">
            <input type="checkbox" checked={state.options[option.name]} onChange={(event) => form.setOption(option.name, event.target.checked)} />
            <span>{option.label}</span>
          </label>
          <FieldError id={`settings-option-${option.name}`} text={state.optionErrors[option.name]} />
        </div>
      ))}
    </Section>
  );
}
