// The page's calls to the settings commands of the host. Stored keys never
// come back: the view only says whether each one is stored.
import { invoke } from "../host/invoke";

export type ProviderMode = "managed" | "custom";

export interface SettingsView {
  base_url: string;
  model: string;
  provider_mode: ProviderMode;
  has_api_key: boolean;
  search_enabled: boolean;
  has_search_key: boolean;
  telemetry_enabled: boolean;
  sync_enabled: boolean;
  sync_folder: string | null;
  privacy_mode_enabled: boolean;
}

export interface ProviderSettings {
  baseUrl: string;
  model: string;
  /** Null keeps the stored mode. */
  providerMode: ProviderMode | null;
  /** Null keeps the stored key. */
  apiKey: string | null;
  searchEnabled: boolean;
  searchApiKey: string | null;
}

export const getSettings = () => invoke<SettingsView>("get_settings");
export const setSettings = (settings: ProviderSettings) => invoke<null>("set_settings", { ...settings });
export const getCustomWords = () => invoke<string[]>("get_custom_words");
export const removeCustomWord = (word: string) => invoke<null>("remove_custom_word", { word });
