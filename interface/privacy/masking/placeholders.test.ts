import { describe, expect, it } from "vitest";
import { findPlaceholders, hasPlaceholder, isPiiKind, isWrittenAs, placeholderFor, placeholderPattern, privacyKindLabel, restorePlaceholders } from "./placeholders";
import { PrivacyVault } from "./privacyVault";

describe("placeholder reader", () => {
  it.each([
    ["canonical", '<PII type="PERSON" id="1"/>', "PERSON", 1],
    ["escaped, single-quoted type, bare id", "&lt;pii type='EMAIL' id=3&gt;", "EMAIL", 3],
    ["lower-case pii, upper-case attributes, no slash", '<pii TYPE="ORG" ID="7">', "ORG", 7],
    ["spaced out with escaped slash close", '&lt; PII  type = "DATE"  id = " 4 " / &gt;', "DATE", 4],
    ["leading zeros", '<PII type="PERSON" id="0012"/>', "PERSON", 12],
    ["lower-case type", '<PII type="person" id="2"/>', null, 2],
    ["missing type", '<PII id="5"/>', null, 5],
  ])("reads %s", (_name, text, kind, id) => {
    expect(findPlaceholders(`x ${text} y`)).toEqual([{ start: 2, end: 2 + text.length, kind, id, malformed: false }]);
  });

  it.each([
    ["ten-digit id", '<PII type="PERSON" id="1234567890"/>'],
    ["missing id", '<PII type="PERSON"/>'],
    ["non-numeric id", '<PII type="PERSON" id="x1"/>'],
  ])("marks a %s malformed", (_name, text) => {
    const [parsed] = findPlaceholders(text);
    expect(parsed).toMatchObject({ id: null, malformed: true });
  });

  it("reads the written form as it reads the same placeholder escaped", () => {
    for (const [kind, id] of [["PERSON", 1], ["POSTAL_CODE", 42], ["A1", 999999999], ["K".repeat(32), 7]] as const) {
      const written = findPlaceholders(`a ${placeholderFor(kind, id)} b`);
      const escaped = findPlaceholders(`a &lt;PII type="${kind}" id="${id}"/&gt; b`);
      expect(written.map((p) => [p.kind, p.id, p.malformed, p.end - p.start])).toEqual([[kind, id, false, placeholderFor(kind, id).length]]);
      expect(escaped.map((p) => [p.kind, p.id, p.malformed])).toEqual([[kind, id, false]]);
    }
  });

  it("finds several in position order and skips one longer than 96 characters", () => {
    const a = placeholderFor("PERSON", 1);
    const padded = `<PII type="ORG" id="2"${" ".repeat(97 - '<PII type="ORG" id="2"/>'.length)}/>`;
    expect(padded).toHaveLength(97);
    const text = `${a} and ${padded} and &lt;PII type="EMAIL" id="3"/&gt;`;
    expect(findPlaceholders(text).map((p) => [p.kind, p.id])).toEqual([
      ["PERSON", 1],
      ["EMAIL", 3],
    ]);
    // The long one still counts as something placeholder-like.
    expect(hasPlaceholder(padded)).toBe(true);
    expect(hasPlaceholder("a < PII is not > here")).toBe(true);
    expect(hasPlaceholder("PIIX <PIIX> &lt;b&gt;")).toBe(false);
  });
});

describe("restorePlaceholders", () => {
  const vault = new PrivacyVault();
  vault.idFor("Ann Smith", "PERSON");
  vault.idFor("ann@example.com", "EMAIL");
  vault.idFor("Acme", "ORG");

  it("puts values back by id, ignoring the placeholder's kind", () => {
    const reply = `Dear <PII type="PERSON" id="1"/>, write to &lt;pii type='EMAIL' id=2&gt; about <PII type="person" id="0003">.`;
    expect(restorePlaceholders(reply, vault)).toEqual({
      text: "Dear Ann Smith, write to ann@example.com about Acme.",
      unknown: 0,
      malformed: 0,
    });
  });

  it("counts what it cannot put back and leaves over-long ones as written", () => {
    const padded = `<PII type="PERSON" id="1"${" ".repeat(70)}/>`;
    const reply = `<PII type="PERSON" id="9"/> <PII type="PERSON" id="1234567890"/> <PII type="ORG"/> ${padded}`;
    expect(restorePlaceholders(reply, vault)).toEqual({
      text: `[private detail] [private detail] [private detail] ${padded}`,
      unknown: 1,
      malformed: 2,
    });
  });

  it("returns text without placeholders as it is", () => {
    expect(restorePlaceholders("Nothing <b>here</b>", vault)).toEqual({ text: "Nothing <b>here</b>", unknown: 0, malformed: 0 });
  });
});

describe("kinds", () => {
  it.each([
    ["PERSON", "Person"],
    ["MANUAL", "Manually marked private"],
    ["CONFIG_SECRET", "Secret setting"],
    ["BANK_REF", "Bank ref"],
    ["A_", "A"],
    ["person", "Private detail"],
    [null, "Private detail"],
    [42, "Private detail"],
    ["A", "Private detail"],
    [`A${"B".repeat(32)}`, "Private detail"],
    ["toString", "Private detail"],
  ])("labels %s as %s", (kind, label) => {
    expect(privacyKindLabel(kind)).toBe(label);
  });

  it("tells a kind the same way each time it is asked, valid or not", () => {
    const kinds = ["PERSON", "person", "POSTAL_CODE", "A", `A${"B".repeat(31)}`, `A${"B".repeat(32)}`, "PERSON ", "toString"];
    const first = kinds.map((kind) => isPiiKind(kind));
    expect(first).toEqual([true, false, true, false, true, false, false, false]);
    for (let round = 0; round < 3; round++) expect(kinds.map((kind) => isPiiKind(kind))).toEqual(first);
  });

  it("writes the one canonical form", () => {
    expect(placeholderFor("EMAIL", 12)).toBe('<PII type="EMAIL" id="12"/>');
  });
});

describe("isWrittenAs", () => {
  it.each([
    ["the written form", '<PII type="PERSON" id="12"/>', "PERSON", 12, true],
    ["the written form of another kind", '<PII type="PERSON" id="12"/>', "ORG", 12, false],
    ["the written form of another id", '<PII type="PERSON" id="12"/>', "PERSON", 1, false],
    ["an escaped form", '&lt;PII type="PERSON" id="12"/&gt;', "PERSON", 12, false],
    ["single quotes", "<PII type='PERSON' id='12'/>", "PERSON", 12, false],
    ["a space before the slash", '<PII type="PERSON" id="12" />', "PERSON", 12, false],
    ["an id with a leading zero", '<PII type="PERSON" id="012"/>', "PERSON", 12, false],
    ["no slash", '<PII type="PERSON" id="12">', "PERSON", 12, false],
  ] as const)("%s", (_name, written, kind, id, expected) => {
    const [found] = findPlaceholders(`see ${written} now`);
    expect(isWrittenAs(found!, kind, id)).toBe(expected);
    // What the test stands for: the text is exactly the one written form.
    expect(`see ${written} now`.slice(found!.start, found!.end) === placeholderFor(kind, id)).toBe(expected);
  });

  // Near misses of the written form, at each of its edges: case, lengths, digits, what closes it.
  it.each([
    '<PII type="PERSON" id="12"/>',
    '<pii type="PERSON" id="12"/>',
    '<PII TYPE="PERSON" id="12"/>',
    '<PII type="person" id="12"/>',
    '<PII type="P" id="12"/>',
    '<PII type="PO" id="12"/>',
    `<PII type="${"A".repeat(32)}" id="1"/>`,
    `<PII type="${"A".repeat(33)}" id="1"/>`,
    '<PII type="_X" id="1"/>',
    '<PII type="X_9" id="1"/>',
    '<PII type="PERSON" id="123456789"/>',
    '<PII type="PERSON" id="1234567890"/>',
    '<PII type="PERSON" id="0"/>',
    '<PII type="PERSON" id="1"/>x',
    '<PII type="PERSON" id="1" />',
    '<PII type="PERSON" id="1"/&gt;',
    '<PII  type="PERSON" id="1"/>',
    '<PII type="PERSON" kind="x" id="1"/>',
  ])("tells %s as written exactly when its text is the written form", (written) => {
    const text = `see ${written} now`;
    const [found] = findPlaceholders(text);
    // The written form as a pattern; ids start at 1.
    const exact = /^<PII type="[A-Z][A-Z0-9_]{1,31}" id="[1-9][0-9]{0,8}"\/>$/.test(text.slice(found!.start, found!.end));
    expect(found!.kind !== null && found!.id !== null && isWrittenAs(found!, found!.kind, found!.id)).toBe(exact);
  });
});

/** The pattern's own matches, as a global search gives them, without the ones too long to read. */
const patternMatches = (text: string) => [...text.matchAll(placeholderPattern())].filter((m) => m[0].length <= 96).map((m) => [m.index, m.index + m[0].length]);

describe("findPlaceholders", () => {
  // Starts that run into one another, forms the pattern reads and ones too long for it, ampersands and angles that start nothing.
  it.each([
    '&lt;PII type="A" &lt;PII type="PERSON" id="1"/>',
    '<PII <PII type="PERSON" id="2"/> x',
    'a & b < c <PII type="PERSON" id="3"/><PII type="ORG" id="4"/>&amp;',
    `&lt;PII ${"x".repeat(100)}&gt; <PII type="PERSON" id="5"/>`,
    '<pii type="person" id="6"> &LT;PII id=7&GT; < PII type="X" id="8" />',
    '&lt;PII type="ORG" id="9"/&gt;<PII type="ORG" id="10"/>&lt;PII type="ORG" id="11"/&gt;',
    '<PII type="PERSON" id="12"/ > <PII type="PERSON" id="13"//> <PII type="PERSON" id="1"/>',
    // The written form's opening with its close elsewhere, too far, or after a kind too long.
    '<PII type="PERSON" id="14" x"/> <PII type="PERSON" id="15">"/>',
    `<PII type="PERSON" id="16${"7".repeat(80)}"/> <PII type="${"K".repeat(33)}" id="17"/>`,
    '<<PII type="PERSON" id="18"/>&<PII type="PERSON" id="019"/>&lt;&lt;PII type="ORG" id="20"/&gt;',
  ])("finds what the reader's pattern finds, left to right, in %s", (text) => {
    expect(findPlaceholders(text).map((p) => [p.start, p.end])).toEqual(patternMatches(text));
  });

  it("reads each placeholder's own kind when kinds before it share its start", () => {
    const kinds = ["PERSON", "PERSONAL", "PERSON", "PERS", "PERSON_9", "ORG", `PERSON${"A".repeat(26)}`, `PERSON${"A".repeat(27)}`, "PERSON"];
    const text = kinds.map((kind, i) => `<PII type="${kind}" id="${i + 1}"/> and`).join(" ");
    const written = /^<PII type="([A-Z][A-Z0-9_]{1,31})" id="([1-9][0-9]{0,8})"\/>$/;
    const read = findPlaceholders(text).map((p) => {
      const exact = written.exec(text.slice(p.start, p.end));
      return [p.kind, p.id, exact !== null && isWrittenAs(p, exact[1]!, Number(exact[2]))];
    });
    // The kind of 33 units is no kind, so that placeholder is not in the written form.
    expect(read).toEqual(kinds.map((kind, i) => [kind.length <= 32 ? kind : null, i + 1, kind.length <= 32]));
    // The last kind read, then as many units as the middle has and digits: no id attribute, so no written form.
    const [, shaped] = findPlaceholders('<PII type="PERSON" id="1"/> <PII type="PERSONABCDEF7"/>');
    expect([shaped!.kind, shaped!.id, shaped!.malformed]).toEqual(["PERSONABCDEF7", null, true]);
  });

  it("finds what the pattern finds in texts made of the forms' pieces", () => {
    const pieces = ["<", "&lt;", "&LT;", "&", "PII", "pii", " ", ' type="PERSON"', ' type="POSTAL_CODE"', ' id="3"', " id=4", '"/>', "/>", "/", ">", "&gt;", "x", "\n"];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) % pieces.length;
    for (let round = 0; round < 400; round++) {
      const text = Array.from({ length: 6 + (round % 30) }, () => pieces[next()]!).join("");
      expect(findPlaceholders(text).map((p) => [p.start, p.end]), text).toEqual(patternMatches(text));
    }
  });
});
