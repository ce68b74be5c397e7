// The settings dialog's state: what the host holds, the form the user edits,
// each field's error and the write in flight. The dialog only renders it.
import { authStatus } from "../account/commands";
import { lineNumbersPreference } from "../editor/blockNumberPreference";
import { forgetWord } from "../editor/spell";
import { toAppError, type AppError } from "../host/errors";
import { intraTurnOptions, type IntraTurnOption } from "../agent/turnChoices";
import { StateStore } from "../ui/stateStore";
import { chooseThemePreference, currentThemePreference, type ThemePreference } from "../ui/theme";
import {
  getCustomWords, getSettings, removeCustomWord, setSettings, type ProviderMode, type ProviderSettings, type SettingsView,
} from "./commands";
import { baseAddressProblem, modelNameProblem } from "./providerChecks";

export const NOT_REMEMBERED = "This choice applies now but could not be saved, so it will not be remembered next time.";
export const SAVED_NOTICE = "Settings saved.";
export const SIGN_IN_TO_USE_AI = "Sign in to use AI";

export type SettingsField = "providerMode" | "baseUrl" | "model" | "apiKey" | "searchEnabled" | "searchApiKey";

export interface ProviderFormValues {
  providerMode: ProviderMode;
  baseUrl: string;
  model: string;
  /** Typed here only; emptied once saved, so a stored key never shows again. */
  apiKey: string;
  searchEnabled: boolean;
  searchApiKey: string;
}

export interface SettingsState {
  loading: boolean;
  /** Why the host's settings cannot be read: the host-backed sections are then read-only. */
  readFailure: string | null;
  /** Unknown until the sign-in status answers. */
  signedIn: boolean | undefined;
  saved: SettingsView | null;
  form: ProviderFormValues;
  errors: Partial<Record<SettingsField, string>>;
  /** A failure of the write that belongs to no one field. */
  formError: string | null;
  /** The field whose error offers sign-in. */
  signInOffer: SettingsField | null;
  saving: boolean;
  notice: string | null;
  words: string[];
  wordsFailure: string | null;
  wordErrors: Record<string, string>;
  removing: string | null;
  theme: ThemePreference;
  themeError: string | null;
  lineNumbers: boolean;
  lineNumbersError: string | null;
  options: Record<IntraTurnOption, boolean>;
  optionErrors: Partial<Record<IntraTurnOption, string>>;
}

const EMPTY_FORM: ProviderFormValues = { providerMode: "managed", baseUrl: "", model: "", apiKey: "", searchEnabled: false, searchApiKey: "" };

/** The form as the host's view fills it; signed out, the own endpoint cannot be used, so managed shows. */
export function formFromView(view: SettingsView, signedIn: boolean | undefined): ProviderFormValues {
  return {
    providerMode: signedIn === false ? "managed" : view.provider_mode,
    baseUrl: view.base_url,
    model: view.model,
    apiKey: "",
    searchEnabled: view.search_enabled,
    searchApiKey: "",
  };
}

/** Refusals made before anything is sent; only the own endpoint's fields are checked. */
export function formProblems(form: ProviderFormValues): Partial<Record<SettingsField, string>> {
  if (form.providerMode !== "custom") return {};
  const problems: Partial<Record<SettingsField, string>> = {};
  const address = baseAddressProblem(form.baseUrl.trim());
  if (address) problems.baseUrl = address;
  const model = modelNameProblem(form.model.trim());
  if (model) problems.model = model;
  return problems;
}

/**
 * The `set_settings` arguments. The mode goes only when the user can change it
 * or changed it (signed out, an unchanged form keeps the stored mode); a key
 * goes only when one was typed, so an empty field keeps the stored key.
 */
export function providerArguments(form: ProviderFormValues, shownMode: ProviderMode, signedIn: boolean | undefined): ProviderSettings {
  const custom = form.providerMode === "custom";
  return {
    baseUrl: form.baseUrl.trim(),
    model: form.model.trim(),
    providerMode: signedIn !== false || form.providerMode !== shownMode ? form.providerMode : null,
    apiKey: custom && form.apiKey !== "" ? form.apiKey : null,
    searchEnabled: form.searchEnabled,
    searchApiKey: form.searchApiKey !== "" ? form.searchApiKey : null,
  };
}

/** Which field a failed write belongs to, by what the write needed. */
export function failedField(error: AppError, sent: ProviderSettings): SettingsField[] {
  if (error.code === "unauthorized") {
    if (sent.providerMode === "custom") return ["providerMode"];
    if (sent.apiKey !== null) return ["apiKey"];
    if (sent.searchApiKey !== null) return ["searchApiKey"];
    return [];
  }
  if (error.code === "secretStore") {
    // The host saves the provider key first and does not say which save failed.
    const fields: SettingsField[] = [];
    if (sent.apiKey !== null) fields.push("apiKey");
    if (sent.searchApiKey !== null) fields.push("searchApiKey");
    return fields;
  }
  return [];
}

/** The view, read again once when the account changed during the read, so the flags belong to the account now signed in. */
async function settingsOfOneAccount(): Promise<SettingsView> {
  try {
    return await getSettings();
  } catch (failure) {
    if (toAppError(failure).code !== "cancelled") throw failure;
    return getSettings();
  }
}

export class SettingsForm extends StateStore<SettingsState> {
  private disposed = false;
  private loadNumber = 0;

  constructor() {
    super({
      loading: true,
      readFailure: null,
      signedIn: undefined,
      saved: null,
      form: EMPTY_FORM,
      errors: {},
      formError: null,
      signInOffer: null,
      saving: false,
      notice: null,
      words: [],
      wordsFailure: null,
      wordErrors: {},
      removing: null,
      theme: currentThemePreference(),
      themeError: null,
      lineNumbers: lineNumbersPreference.current(),
      lineNumbersError: null,
      options: { blanks: intraTurnOptions.enabled("blanks"), listening: intraTurnOptions.enabled("listening") },
      optionErrors: {},
    });
  }

  dispose(): void {
    this.disposed = true;
    this.loadNumber++;
  }

  private update(change: Partial<SettingsState>): void {
    if (this.disposed) return;
    this.publish({ ...this.state, ...change });
  }

  /** Reads everything the dialog shows; the form is refilled unless `keepForm`. */
  async load(keepForm = false): Promise<void> {
    const number = ++this.loadNumber;
    if (!keepForm) this.update({ loading: true });
    const [view, status, words] = await Promise.allSettled([settingsOfOneAccount(), authStatus(), getCustomWords()]);
    if (number !== this.loadNumber || this.disposed) return;
    const signedIn = status.status === "fulfilled" ? status.value.authenticated : undefined;
    const change: Partial<SettingsState> = { loading: false, signedIn };
    if (view.status === "fulfilled") {
      change.saved = view.value;
      change.readFailure = null;
      if (!keepForm) change.form = formFromView(view.value, signedIn);
    } else if (!keepForm) {
      change.readFailure = toAppError(view.reason).message;
      change.saved = null;
    }
    if (words.status === "fulfilled") {
      change.words = Array.isArray(words.value) ? words.value.filter((word): word is string => typeof word === "string") : [];
      change.wordsFailure = null;
    } else if (!keepForm) {
      change.wordsFailure = toAppError(words.reason).message;
    }
    this.update(change);
  }

  edit(change: Partial<ProviderFormValues>): void {
    const cleared = { ...this.state.errors };
    for (const key of Object.keys(change) as SettingsField[]) delete cleared[key];
    // The mode decides which fields are checked, so its change clears theirs too.
    if ("providerMode" in change) for (const key of ["baseUrl", "model", "apiKey"] as const) delete cleared[key];
    this.update({ form: { ...this.state.form, ...change }, errors: cleared, notice: null, signInOffer: null });
  }

  /** Writes the provider and search settings; answers whether they were stored. */
  async save(): Promise<boolean> {
    const { saving, readFailure, saved, form, signedIn } = this.state;
    if (saving || readFailure !== null || !saved) return false;
    const problems = formProblems(form);
    if (Object.keys(problems).length > 0) {
      this.update({ errors: problems, formError: null, notice: null, signInOffer: null });
      return false;
    }
    const sent = providerArguments(form, formFromView(saved, signedIn).providerMode, signedIn);
    this.update({ saving: true, errors: {}, formError: null, notice: null, signInOffer: null });
    try {
      await setSettings(sent);
    } catch (failure) {
      const error = toAppError(failure);
      const fields = failedField(error, sent);
      const errors: Partial<Record<SettingsField, string>> = {};
      for (const field of fields) errors[field] = error.message;
      this.update({
        saving: false,
        errors,
        formError: fields.length === 0 ? error.message : null,
        signInOffer: error.code === "unauthorized" ? (fields[0] ?? null) : null,
      });
      // A failed write can still have stored a key (the host has no rollback):
      // what shows as stored is read again, the typed form stays for a retry.
      await this.load(true);
      return false;
    }
    this.update({ saving: false, form: { ...this.state.form, apiKey: "", searchApiKey: "" } });
    await this.load();
    this.update({ notice: SAVED_NOTICE });
    return true;
  }

  async removeWord(word: string): Promise<void> {
    if (this.state.removing !== null || this.state.readFailure !== null) return;
    const { [word]: _dropped, ...wordErrors } = this.state.wordErrors;
    void _dropped;
    this.update({ removing: word, wordErrors });
    try {
      await removeCustomWord(word);
      forgetWord(word);
      this.update({ removing: null, words: this.state.words.filter((entry) => entry !== word) });
    } catch (failure) {
      this.update({ removing: null, wordErrors: { ...this.state.wordErrors, [word]: toAppError(failure).message } });
    }
  }

  chooseTheme(theme: ThemePreference): void {
    const stored = chooseThemePreference(theme);
    this.update({ theme, themeError: stored ? null : NOT_REMEMBERED });
  }

  setLineNumbers(on: boolean): void {
    const stored = lineNumbersPreference.setEnabled(on);
    this.update({ lineNumbers: on, lineNumbersError: stored ? null : NOT_REMEMBERED });
  }

  setOption(name: IntraTurnOption, value: boolean): void {
    const stored = intraTurnOptions.setEnabled(name, value);
    const { [name]: _previous, ...optionErrors } = this.state.optionErrors;
    void _previous;
    this.update({
      options: { ...this.state.options, [name]: value },
      optionErrors: stored ? optionErrors : { ...optionErrors, [name]: NOT_REMEMBERED },
    });
  }
}
