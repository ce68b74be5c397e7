import { useCallback, useState, useSyncExternalStore } from "react";
import type { DocumentSession } from "../session/documentSession";

const noSubscription = () => () => {};

/** A draft's text and its setter; without a session the text is kept locally. */
export function useDraft(session: DocumentSession | null, key: string): [string, (text: string) => void] {
  const [local, setLocal] = useState("");
  const stored = useSyncExternalStore(
    session ? (listener) => session.subscribe(listener) : noSubscription,
    () => (session ? session.getSnapshot().drafts[key] ?? "" : ""),
  );
  const set = useCallback((text: string) => (session ? session.setDraft(key, text) : setLocal(text)), [session, key]);
  return [session ? stored : local, set];
}
