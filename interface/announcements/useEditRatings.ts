import { useEffect, useState, useSyncExternalStore } from "react";
import type { ReviewComment } from "../changes/records";
import { AUTH_REQUIRED_EVENT } from "../host/errors";
import { invoke } from "../host/invoke";
import { pageStorage } from "../ui/storage";
import { recordUsageSignal } from "../ui/usageSignals";
import { EditRatingStore, type RatingPrivacyGate, type RatingStorePorts } from "./editRatingStore";

// The window's edit rating store: made once, fed the open document's comments
// on every render, re-reading the account on focus and when sign-in is asked for.

export interface EditRatingsOptions {
  /** Privacy mode's screening; null (or absent) while privacy mode is off. */
  privacyGate?: () => RatingPrivacyGate | null;
  /** The window's own first account read, taken instead of a read of the store's. */
  initialRead?: Promise<{ email: string }>;
  ports?: Partial<RatingStorePorts>;
}

export function defaultRatingPorts(options: EditRatingsOptions): RatingStorePorts {
  return {
    // Called directly: a refused rating must not open the sign-in dialog.
    submit: (rating, account) => invoke("submit_edit_rating", { rating, account }),
    getAccount: () => invoke<{ email: string }>("get_account"),
    storage: pageStorage(),
    privacyGate: options.privacyGate ?? (() => null),
    signal: (type, payload) => recordUsageSignal(type, payload),
    now: () => Date.now(),
    randomId: () => crypto.randomUUID(),
    ...options.ports,
  };
}

export function useEditRatings(comments: readonly ReviewComment[], documentId: string, options: EditRatingsOptions = {}): EditRatingStore {
  const [store] = useState(() => new EditRatingStore(defaultRatingPorts(options)));
  useSyncExternalStore(store.subscribe, store.getVersion);
  store.setInputs(comments, documentId);
  useEffect(() => {
    store.attach();
    store.observeRead(options.initialRead ?? defaultRatingPorts(options).getAccount());
    const onFocus = () => store.reread();
    const onAuth = () => store.refresh();
    window.addEventListener("focus", onFocus);
    window.addEventListener(AUTH_REQUIRED_EVENT, onAuth);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener(AUTH_REQUIRED_EVENT, onAuth);
      store.dispose();
    };
    // The store and its first read are made once for the window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store]);
  return store;
}
