import { afterEach, describe, expect, it } from "vitest";
import { readDocumentFile } from "../formats/mdannFile";
import { setHostForTesting } from "../host/bridge";
import { FakeHost } from "../host/fakeHost";
import { comment, doc, makeEditor, paragraph, text } from "../editor/testDocs";
import { DocumentSession } from "./documentSession";
import { RECOVERED_COPY_NAME, recoveredWork, windowRecoveredWork } from "./recoveredCopy";
import { createFileLayer } from "./fileLayer";

afterEach(() => setHostForTesting(undefined));

function openDocument() {
  const session = new DocumentSession({ cancelRun: async () => null });
  session.attach(makeEditor(doc(paragraph(text("The plan is "), text("long", comment("c1")), text(".")))));
  session.dispatch({ type: "add", comment: { id: "c1", mode: "edit", status: "pending", messages: [{ role: "user", text: "Shorter", ts: 1 }] } });
  for (const [key, value] of [
    ["composer", "Make it plainer"],
    ["composer-anchor", "{\"from\":1,\"to\":5}"],
    ["composer-mode", "edit"],
    ["composer-choices", "{}"],
    ["review-filing", "on"],
    ["reply:c1", "Thanks!"],
  ]) session.setDraft(key!, value!);
  session.commit();
  return session;
}

function hostWithDialog(answer: string | null, write: (args: Record<string, unknown>) => unknown = () => "fp-1") {
  const host = new FakeHost();
  host.on("pick_document", () => (answer === null ? null : { id: "g-1", path: answer, fingerprint: null }));
  host.on("write_granted", write);
  setHostForTesting(host);
  return host;
}

describe("the crash screen's recovered work", () => {
  it("saves the last consistent snapshot as a .mdann that reopens with its review session", async () => {
    openDocument();
    const host = hostWithDialog("/home/ada/Recovered document.mdann");
    const work = windowRecoveredWork();
    expect(work.drafts).toEqual(["Make it plainer", "Thanks!"]);
    await expect(work.save!()).resolves.toBe(true);
    expect(host.calls.find((call) => call.name === "pick_document")!.args).toEqual({ kind: "mdann", defaultName: RECOVERED_COPY_NAME });
    const write = host.calls.find((call) => call.name === "write_granted")!.args;
    expect(write.grantId).toBe("g-1");
    const reopened = readDocumentFile(write.contents as string);
    expect(reopened.comments.map((entry) => [entry.id, entry.messages[0]!.text])).toEqual([["c1", "Shorter"]]);
    expect(JSON.stringify(reopened.doc)).toContain('"commentId":"c1"');
    expect(JSON.stringify(reopened.doc)).toContain("The plan is ");
  });

  it("writes nothing when the dialog is cancelled, and reports a failed write to the screen", async () => {
    const session = openDocument();
    const cancelled = hostWithDialog(null);
    await expect(recoveredWork(createFileLayer(), session.getSnapshot()).save!()).resolves.toBe(false);
    expect(cancelled.calls.map((call) => call.name)).toEqual(["pick_document"]);

    hostWithDialog("/home/ada/Recovered document.mdann", () => {
      throw { code: "io", message: "The disk is full." };
    });
    await expect(recoveredWork(createFileLayer(), session.getSnapshot()).save!()).rejects.toMatchObject({ message: "The disk is full." });
  });

  it("offers no copy for a snapshot without a file object", () => {
    const session = openDocument();
    expect(recoveredWork(createFileLayer(), { ...session.getSnapshot(), file: null }).save).toBeUndefined();
    expect(recoveredWork(createFileLayer(), null)).toEqual({ drafts: [] });
  });
});
