import { afterEach, describe, expect, it } from "vitest";
import { checkReplySpan, RAW_HTML_BLOCKED, RESOURCE_BLOCKED } from "../agent/replyProtocol";
import { comment, destroyTestEditors, doc, makeEditor, paragraph, text } from "../editor/testDocs";
import { placeholderFor } from "../privacy/masking/placeholders";
import { PrivacyLeakError } from "../privacy/masking/privacyErrors";
import { privacyMasker } from "../privacy/masking/privacyMasker";
import { PrivacyVault } from "../privacy/masking/privacyVault";
import { replySpanPrivacy } from "./replyPrivacy";

afterEach(() => destroyTestEditors());

function setup(block: "paragraph" | "codeBlock" = "paragraph") {
  const vault = new PrivacyVault();
  const person = placeholderFor("PERSON", vault.idFor("Ann Smith", "PERSON"));
  const email = placeholderFor("EMAIL", vault.idFor("ann@example.com", "EMAIL"));
  const masker = privacyMasker({ vault, manualTerms: () => [], detector: () => ({ detect: async () => [] }), state: () => ({ kind: "ready", loadMs: 1 }) });
  const span = text("Call Ann Smith.", comment("c1"));
  const editor = makeEditor(doc(block === "paragraph" ? paragraph(span) : { type: "codeBlock", content: [span] }));
  const checks = replySpanPrivacy(masker, editor, "c1", "document");
  const check = (reply: string, masked?: string) => checkReplySpan(editor, "c1", reply, { spanText: "Call Ann Smith.", docMarkdown: "Call Ann Smith." }, checks, masked, undefined);
  return { person, email, check, checks };
}

describe("a reply under privacy mode", () => {
  it("lets text, plain links and a self-linked address through", () => {
    const { person, email, check } = setup();
    expect(check("Phone Ann Smith today.", `Phone ${person} today.`)).toMatchObject({ ok: true, text: "Phone Ann Smith today." });
    expect(check("See [the guide](https://x.test/guide) or [ann@example.com](mailto:ann@example.com).", `See [the guide](https://x.test/guide) or [${email}](mailto:${email}).`)).toMatchObject({ ok: true });
  });

  it.each([
    ["a placeholder inside a link target", (p: string) => [`[profile](https://x.test/?q=Ann%20Smith)`, `[profile](https://x.test/?q=${p})`], PrivacyLeakError],
    ["a placeholder as an image source", (p: string) => [`![a](https://x.test/Ann Smith.png)`, `![a](https://x.test/${p}.png)`], PrivacyLeakError],
    ["a private value written into a link by the model", () => [`[profile](https://x.test/Ann%20Smith)`, `[profile](https://x.test/Ann%20Smith)`], PrivacyLeakError],
    ["a private value in a diagram", () => ["Call.\n\n```mermaid\ngraph TD; A[Ann Smith]-->B\n```\n", "Call.\n\n```mermaid\ngraph TD; A[Ann Smith]-->B\n```\n"], PrivacyLeakError],
  ])("refuses %s as a resource", (_name, replies, refusal) => {
    const { person, check } = setup();
    const [reply, masked] = replies(person);
    const checked = check(reply!, masked);
    expect(checked).toMatchObject({ ok: false, kind: "parse", message: RESOURCE_BLOCKED });
    expect(checked.ok === false && checked.refusal).toBeInstanceOf(refusal);
  });

  it("refuses raw HTML over ordinary text but not inside a code block", () => {
    expect(setup().check("Call <b>Ann</b>.")).toMatchObject({ ok: false, message: RAW_HTML_BLOCKED });
    expect(setup("codeBlock").check("Call <b>Ann</b>.")).toMatchObject({ ok: true });
  });

  it("checks what the apply inserts", () => {
    const { checks } = setup();
    expect(() => checks.validate({ type: "doc", content: [{ type: "image", attrs: { src: "https://x.test/ann@example.com" } }] })).toThrow(PrivacyLeakError);
    expect(() => checks.validate({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Ann Smith" }] }] })).not.toThrow();
  });
});
