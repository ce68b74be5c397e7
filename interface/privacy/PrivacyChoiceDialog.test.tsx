import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { destroyTestEditors, doc, makeEditor, paragraph, text } from "../editor/testDocs";
import type { PrivateTerm } from "../editor/privacyMarks";
import { PrivacyChoiceDialog } from "./PrivacyChoiceDialog";
import { planNotPrivate } from "./release/privacyEditing";
import { privacyGateFor } from "./masking/privacyMasker";
import { privacyEditorPlugins } from "./privacyPlugins";
import { placeReleasedFills } from "./release/privacyRelease";
import { PrivacyVault } from "./masking/privacyVault";
import { documentPrivateTerms, findTextOccurrences, registeredTerms, validNotPrivateSpans } from "./release/privateMarks";
import { privacyReleaseFor } from "./release/requestRelease";
import { requestStaleness } from "./masking/requestStaleness";
import { tableDetector } from "./screening/testDetector";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  destroyTestEditors();
  document.body.replaceChildren();
});

/** "Paris" marked Not private in the first paragraph, and masked in the second. */
async function twoCopies() {
  const editor = makeEditor(doc(paragraph(text("Ann Smith went to Paris.")), paragraph(text("Paris is far."))), { slots: { privacy: privacyEditorPlugins() } });
  const made = planNotPrivate(editor.state, [findTextOccurrences(editor.state.doc, "Paris")[0]!], { scan: null });
  if ("reason" in made) throw new Error(made.reason);
  editor.view.dispatch(made.tr);
  const session = {
    privacyVault: new PrivacyVault(),
    writePause: null as string | null,
    externalConflict: false,
    read: () => ({ id: "session-1", privacyTerms: documentPrivateTerms(editor.state.doc) as PrivateTerm[] }),
  };
  const detector = tableDetector({ "Ann Smith": "PERSON", Paris: "LOCATION" });
  const mode = { policy: () => true, detector: () => detector, getState: () => ({ kind: "ready" as const, loadMs: 1 }) };
  const protectedTerms: PrivateTerm[] = [];
  const masker = privacyGateFor(session, mode, () => protectedTerms)!;
  const staleness = requestStaleness(session, editor, mode, () => null);
  const release = () => privacyReleaseFor(editor, masker, { staleness, sessionTerms: () => session.read().privacyTerms, protectedTerms });
  const element = document.createElement("div");
  document.body.append(element);
  root = createRoot(element);
  await act(async () => root!.render(<PrivacyChoiceDialog />));
  return { editor, release, session };
}

const dialog = () => document.querySelector<HTMLElement>(".privacy-choice");
const button = (label: string) => [...dialog()!.querySelectorAll("button")].find((b) => b.textContent === label)!;

async function shown(): Promise<void> {
  for (let i = 0; i < 100 && !dialog(); i++) await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
  expect(dialog()).not.toBeNull();
}

describe("the privacy choice before sending", () => {
  it("asks about the copy kept private elsewhere; Cancel sends nothing and changes nothing", async () => {
    const { editor, release } = await twoCopies();
    const before = editor.state.doc;
    const prepared = release().prepare();
    prepared.catch(() => {});
    await shown();
    expect(dialog()!.getAttribute("aria-label")).toBe("Resolve privacy choices before sending");
    expect(dialog()!.textContent).toContain("The following text is marked private elsewhere in this document.1 occurrence needs your choice:");
    expect(dialog()!.querySelector("li")!.textContent).toBe("Paris Passage 1: “Ann Smith went to Paris.”".replace(/[“”]/g, ""));
    expect(dialog()!.textContent).toContain("Mark all private protects all 2 matching occurrences in this document");
    // A second request meanwhile is told to wait.
    await expect(release().prepare()).rejects.toMatchObject({ reason: "busy" });
    await act(async () => button("Cancel").click());
    await expect(prepared).rejects.toMatchObject({ reason: "cancelled", message: "Request cancelled. Nothing was sent." });
    expect(editor.state.doc).toBe(before);
    expect(dialog()).toBeNull();
  });

  it("Leave as is sends the shown copy as written and the other masked; Mark all private protects both", async () => {
    const left = await twoCopies();
    const prepared = left.release().prepare();
    await shown();
    await act(async () => button("Leave as is").click());
    const plan = (await prepared)!;
    expect(validNotPrivateSpans(left.editor.state.doc)[0]!.duplicateConsent?.values).toEqual(["Paris"]);
    const sent = placeReleasedFills([{ role: "user", content: plan.markers.doc }], plan.fills, plan.nonce, plan.fillGroups, plan.fillConsent)[0]!.content;
    expect(sent).toBe('<PII type="PERSON" id="1"/> went to Paris.\n\n<PII type="LOCATION" id="2"/> is far.');
    await act(async () => root!.unmount());
    root = null;
    destroyTestEditors();

    const all = await twoCopies();
    const protecting = all.release().prepare();
    await shown();
    await act(async () => button("Mark all private").click());
    expect(await protecting).toBeNull();
    expect(registeredTerms(all.editor.state.doc)).toEqual([{ value: "Paris" }]);
    expect(validNotPrivateSpans(all.editor.state.doc)).toEqual([]);
  });

  it("ends the request as stale when the document is edited while the question is open", async () => {
    const { editor, release } = await twoCopies();
    const prepared = release().prepare();
    prepared.catch(() => {});
    await shown();
    await act(async () => void editor.commands.insertContentAt(1, "So "));
    await expect(prepared).rejects.toMatchObject({ reason: "stale" });
    expect(dialog()).toBeNull();
  });
});
