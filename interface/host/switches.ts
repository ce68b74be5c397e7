// The build's feature switches as the shell hands them to the page. One page
// build serves both executables, so the page cannot carry the switches itself:
// the shell defines a frozen `window.korvelSwitches` before any page script.
// Outside the shell, or when the object is missing, both features are off.

export interface PageSwitches {
  cloudSync: boolean;
  voiceEditing: boolean;
}

declare global {
  interface Window {
    korvelSwitches?: Readonly<PageSwitches>;
  }
}

let override: PageSwitches | undefined;

/** Tests set the switches a shell would hand over; undefined reads the window's again. */
export function setSwitchesForTesting(switches: PageSwitches | undefined): void {
  override = switches;
}

export function pageSwitches(): PageSwitches {
  if (override) return override;
  const given = typeof window === "undefined" ? undefined : window.korvelSwitches;
  return { cloudSync: given?.cloudSync === true, voiceEditing: given?.voiceEditing === true };
}

export const cloudSyncEnabled = (): boolean => pageSwitches().cloudSync;
