import { describe, expect, it } from "vitest";
import { containsProtectedText, guardMessages, identifierLeaks, jsonLeaks, newToolCallId } from "./outgoingGuard";
import { placeholderFor, placeholdersIn } from "./placeholders";
import { PrivacyVault } from "./privacyVault";
import { decodeStep, foldStep, identityMapped, isWhite, readerStep, readsThrough, readsThroughPlainly, textViews } from "./textViews";

function vaultWith(...values: [string, string][]) {
  const vault = new PrivacyVault();
  for (const [value, kind] of values) vault.idFor(value, kind);
  return vault;
}

describe("the views of a text", () => {
  it("reads as a person sees rendered text, each character traced to where it came from", () => {
    const text = "**A**nn [x](y) <b>z</b>\n\n w";
    const read = readerStep(identityMapped(text));
    expect(read.text).toBe("Ann x z w");
    expect(text.slice(read.from[0], read.to[0])).toBe("A");
    expect(text.slice(read.from[7], read.to[7])).toBe("\n\n ");
  });

  it.each([
    ["plain words", "Ann met Bob", 1, true],
    ["one space after a sentence", "Ann met Bob. Then Carol", 1, true],
    ["two spaces", "Ann  met Bob", 2, true],
    ["a space before a line feed", "Ann \nmet Bob", 2, true],
    ["a space before a no-break space, folded and read", "Ann \u00a0met", 3, true],
    ["an image's opening", "see ![a](b.png)", 2, true],
    ["a broken percent sequence", "100%C3 done", 1, false],
  ])("sees every text a step changes: %s", (_name, text, views, complete) => {
    expect(textViews(text).views.length).toBe(views);
    expect(textViews(text).complete).toBe(complete);
    expect(readsThrough(text)).toBe(complete);
  });

  it("tells a text that reads through plainly only when it does and holds no placeholder", () => {
    const plainly = ["Ann met Bob", "Ann  met   Bob  ", "  ", "controls \u0000\u0008\u000e\u001f\u007f kept", "a b. c, d: e; f! g? h' i\" j( k) l{ m} n| o^ p$ q+ r= s# t@ u/ v-"];
    const not = ["a <b>", "&amp;", '<PII type="PERSON" id="1"/>', "&lt;PII", "tab\there", "line\nfeed", "caf\u00e9", "a\u00a0b", "100%C3", "a\\u0041", "![a](b)", "x_y", "*a*", "`a`", "~a~", "[a]"];
    for (const text of plainly) {
      expect(readsThroughPlainly(text)).toBe(true);
      expect(readsThrough(text)).toBe(true);
      expect(placeholdersIn(text)).toEqual([]);
    }
    for (const text of not) expect(readsThroughPlainly(text)).toBe(false);
    expect(textViews("Ann  met").views.map((view) => view.m.text)).toEqual(["Ann  met", "Ann met"]);
  });

  it("decodes JSON escapes, percent-encoded UTF-8 and HTML references, and fails on broken ones", () => {
    const text = "a\\u00e9 %C3%A9 &eacute; &amp b";
    const decoded = decodeStep(identityMapped(text))!;
    expect(decoded.text).toBe("aé é é & b");
    expect(text.slice(decoded.from[1], decoded.to[1])).toBe("\\u00e9");
    expect(text.slice(decoded.from[3], decoded.to[3])).toBe("%C3%A9");
    for (const broken of ["%C3", "\\udc00", "\\ud800x", "&#0;", "&#x110000;"]) expect(decodeStep(identityMapped(broken)), broken).toBeNull();
  });

  it("tells white space by code unit exactly as the pattern \\s does", () => {
    const differ = [];
    for (let unit = 0; unit <= 0xffff; unit++) if (isWhite(unit) !== /\s/.test(String.fromCharCode(unit))) differ.push(unit);
    expect(differ).toEqual([]);
  });

  it("gives a text no view but itself exactly when no step changes it", () => {
    const around = (char: string) => [`Ann${char}Smith`, `${char}41nn`, `${char}[x`, `a ${char}`];
    const chars = [...Array.from({ length: 128 }, (_, code) => String.fromCharCode(code)), "\u00ad", "\u00e9", "\uff21", "\u2003", "\u200b"];
    for (const text of chars.flatMap(around)) {
      const unchanged = [decodeStep, foldStep, readerStep].every((step) => step(identityMapped(text))?.text === text);
      const { views, complete } = textViews(text);
      expect(complete && views.length === 1, JSON.stringify(text)).toBe(unchanged);
    }
  });
});

describe("the reader step against a character-by-character reading", () => {
  const INVISIBLE = "\u00ad\u200b\u200c\u200d\u2060\ufeff";
  const MARKUP = "[]*_~`\\";
  const white = (ch: string | undefined) => ch !== undefined && /\s/.test(ch);

  /** The reader written plainly, one character at a time, each output character with its source range. */
  function readCharByChar(text: string) {
    let out = "";
    const from: number[] = [];
    const to: number[] = [];
    // A tag: up to 255 characters, none an angle bracket, between "<" and ">"; a link target likewise up to 2,046 before its closer.
    const dropped = [/<[^<>]{0,255}>/y, /\]\([^)]{0,2046}\)/y, /\]\[[^\]]{0,2046}\]/y, /!\[/y];
    for (let i = 0; i < text.length; ) {
      const ch = text[i]!;
      const whole = dropped.map((pattern) => ((pattern.lastIndex = i), pattern.exec(text)?.[0])).find((found) => found !== undefined);
      const skip = whole !== undefined ? (whole.startsWith("!") ? 1 : whole.length) : INVISIBLE.includes(ch) || MARKUP.includes(ch) ? 1 : 0;
      if (skip > 0) {
        i += skip;
      } else if (white(ch) && (ch !== " " || white(text[i + 1]))) {
        let end = i;
        while (white(text[end])) end++;
        out += " ";
        from.push(i);
        to.push(end);
        i = end;
      } else {
        out += ch;
        from.push(i);
        to.push(i + 1);
        i++;
      }
    }
    return { text: out, from, to };
  }

  it.each([
    ["plain words", "Ann met Bob at noon"],
    ["tags, a lone angle bracket and a tag too long to be one", `a <b>x</b> 1 < 2 > 0 <${"y".repeat(300)}> z`],
    ["link targets, an image and brackets", "see [Ann](https://x.test/Ann) ![pic](a.png) [a][ref] x]( never closed"],
    ["a tag and link targets at their longest and one past", `<${"y".repeat(255)}>|<${"w".repeat(256)}>|](${"u".repeat(2046)})|](${"v".repeat(2047)})`],
    ["every invisible character inside a name", `A${INVISIBLE.split("").join("n")}n`],
    ["markup signs", "**A**n_n_ ~~x~~ `c` \\* a!b"],
    ["white space runs of every sort", "a  b\tc \n\nd\u00a0e \u3000 f\u2028g   "],
    ["a space before an invisible no-break space", "a \ufeffb"],
    ["a placeholder", `Ask ${placeholderFor("PERSON", 3)} today`],
  ])("%s", (_name, text) => {
    const read = readerStep(identityMapped(text));
    const expected = readCharByChar(text);
    expect(read.text).toBe(expected.text);
    expect(Array.from(read.from)).toEqual(expected.from);
    expect(Array.from(read.to)).toEqual(expected.to);
  });

  it("traces a view several steps deep back to the input", () => {
    const text = "x &amp;#65;nn\u00a0Ｂ";
    const deepest = textViews(text).views.find((view) => view.m.text === "x Ann B")!;
    expect(deepest.path).toEqual(["decode", "decode", "fold"]);
    expect([1, 2, 5, 6].map((i) => text.slice(deepest.m.from[i], deepest.m.to[i]))).toEqual([" ", "&amp;#65;", "\u00a0", "Ｂ"]);
  });
});

const GUARD_CASES: [string, string, boolean][] = [
  ["the value as written", "Ann met Bob", true],
  ["a soft hyphen inside the name", "A\u00adnn met Bob", true],
  ["a zero-width space inside the name", "An\u200bn met Bob", true],
  ["emphasis around one letter", "*A*nn met Bob", true],
  ["a percent-encoded value", "https://x.test/?q=%41nn", true],
  ["a JSON unicode escape", "\\u0041nn met Bob", true],
  ["a numeric HTML reference", "&#65;nn met Bob", true],
  ["a named HTML reference folded to letters", "&Aopf;nn met Bob", true],
  ["fullwidth letters", "Ａｎｎ met Bob", true],
  ["a broken percent sequence", "100%C3 done", true],
  ["a lone low surrogate escape", "\\udc00 x", true],
  ["a longer word holding the value", "Annabel met Bob", false],
  ["another letter case", "ann met Bob", false],
  ["nothing private", "Bob met Carol", false],
  ["the value's own placeholder", `${placeholderFor("PERSON", 2)} met Bob`, false],
  ["a link target holding the value", "[see](https://x.test/Ann)", true],
];

describe("the outgoing guard", () => {
  const vault = vaultWith(["Ann Smith", "PERSON"], ["Ann", "PERSON"]);
  it.each(GUARD_CASES)("%s", (_name, text, leaks) => {
    expect(containsProtectedText(text, vault, [])).toBe(leaks);
    // A long text is searched in one pass, a short one value by value: the same answer.
    expect(containsProtectedText(`${"Bob met Carol. ".repeat(80)}${text}`, vault, [])).toBe(leaks);
  });

  it("answers the same once what to look for is prepared and reused, and follows the vault and the terms as they change", () => {
    for (const [name, text, leaks] of GUARD_CASES) {
      // A vault of its own: the first test of a short text searches value by value, the later ones reuse one pass.
      const fresh = vaultWith(["Ann Smith", "PERSON"], ["Ann", "PERSON"]);
      for (let i = 0; i < 4; i++) expect(containsProtectedText(text, fresh, []), `${name}, test ${i + 1}`).toBe(leaks);
    }
    const growing = vaultWith(["Ann", "PERSON"]);
    const terms = [{ value: "Zorb", kind: "MANUAL" }];
    for (let i = 0; i < 4; i++) expect(containsProtectedText("Bob met Quill", growing, terms)).toBe(false);
    growing.idFor("Bob", "PERSON");
    expect(containsProtectedText("Bob met Quill", growing, terms)).toBe(true);
    growing.reset();
    growing.idFor("Carol", "PERSON");
    expect(containsProtectedText("Bob met Quill", growing, terms)).toBe(false);
    // The same list with another value in it is another list of terms.
    terms[0] = { value: "Quill", kind: "MANUAL" };
    expect(containsProtectedText("Bob met Quill", growing, terms)).toBe(true);
  });

  it("reads four nested encodings but not a fifth, and refuses a text of too many views", () => {
    const once = (text: string) => text.replace(/[%&]/g, (c) => (c === "%" ? "%25" : "&amp;"));
    let text = "%41nn";
    for (let i = 1; i < 4; i++) text = once(text);
    expect(containsProtectedText(text, vault, [])).toBe(true);
    expect(textViews(text).complete).toBe(true);
    expect(textViews(once(text)).complete).toBe(false);
    expect(containsProtectedText(`Bob ${once(text)}`, vaultWith(["Carol", "PERSON"]), [])).toBe(true);
  });

  it("fails a fold that grows past four times its input plus 64 characters, and counts the text as leaking", () => {
    // U+FDFA folds into 18 characters: four of them stay within 4 × 4 + 64, five go past 4 × 5 + 64.
    const ligatures = (n: number) => "\ufdfa".repeat(n);
    expect(foldStep(identityMapped(ligatures(4)))?.text.length).toBe(72);
    expect(foldStep(identityMapped(ligatures(5)))).toBeNull();
    expect(textViews(ligatures(4)).complete).toBe(true);
    expect(textViews(ligatures(1000)).complete).toBe(false);
    expect(containsProtectedText(`Hello ${ligatures(1000)}`, vaultWith(["Carol", "PERSON"]), [])).toBe(true);
  });

  it("never matches a manual term against a placeholder's own words, and finds manual terms inside longer words", () => {
    const terms = [{ value: "PERSON", kind: "MANUAL" }, { value: "Zorb", kind: "MANUAL" }];
    expect(containsProtectedText(`Ask ${placeholderFor("PERSON", 1)} today`, vault, terms)).toBe(false);
    expect(containsProtectedText("the Zorblat report", vault, terms)).toBe(true);
  });

  // Placeholders are blanked to spaces before the search: a term never matches
  // their words, yet the spaces they leave count, as white space, for terms
  // that begin or end with a space and for whole words beside them.
  const PERSON = placeholderFor("PERSON", 1);
  const ESCAPED = PERSON.replace("<", "&lt;").replace(">", "&gt;");
  const BLANKING_CASES: [string, string, string, boolean][] = [
    ["a term inside a placeholder's words", "PII", `Ask ${PERSON} today`, false],
    ["a term spanning a placeholder's edge", "> today", `Ask ${PERSON} today`, false],
    ["a value right after a placeholder", "Ann", `${PERSON}Ann met`, true],
    ["a value right before a placeholder", "Ann", `met Ann${PERSON}`, true],
    ["a term ending in a space, before a placeholder", "Zorb ", `Zorb${PERSON} came`, true],
    ["a term starting with a space, after a placeholder", " Zorb", `came ${PERSON}Zorb`, true],
    ["a term whose inner spaces stand where a placeholder was", `Zorb${" ".repeat(PERSON.length)}Quill`, `Zorb${PERSON}Quill`, true],
    ["a term with two spaces that a placeholder does not fill", "Zorb  Quill", `Zorb${PERSON}Quill`, false],
    ["a term inside an escaped placeholder, read once decoded", "PII", `Ask ${ESCAPED} today`, false],
    ["a term beside a placeholder of another vault's id", "Zorb", `${placeholderFor("PERSON", 7)}Zorb`, true],
  ];
  it.each(BLANKING_CASES)("blanks placeholders before searching: %s", (_name, term, text, leaks) => {
    const blanking = vaultWith(["Bob", "PERSON"]);
    const terms = term === "Ann" ? [] : [{ value: term, kind: "MANUAL" }];
    if (term === "Ann") blanking.idFor("Ann", "PERSON");
    expect(containsProtectedText(text, blanking, terms)).toBe(leaks);
    // Long enough for the one-pass search, with more placeholders before it.
    expect(containsProtectedText(`${`Dan ${placeholderFor("PERSON", 1)} met Carol. `.repeat(60)}${text}`, blanking, terms)).toBe(leaks);
  });

  it("tests a text that is both a manual term and a vault value under each one's rule", () => {
    const both = vaultWith(["Ann", "PERSON"]);
    expect(containsProtectedText("Annabel came", both, [{ value: "Ann", kind: "MANUAL" }])).toBe(true);
    expect(containsProtectedText("Annabel came", both, [{ value: "Bob", kind: "MANUAL" }])).toBe(false);
    expect(containsProtectedText("Annabel came", both, [{ value: "bel", kind: "MANUAL" }])).toBe(true);
  });

  it("reads ids and names with separators as spaces, case-sensitive and by whole words", () => {
    const names = vaultWith(["Ann Smith", "PERSON"]);
    expect(identifierLeaks("Ann_Smith-notes", names, [])).toBe(true);
    expect(identifierLeaks("ann_smith", names, [])).toBe(false);
    expect(identifierLeaks("AnnSmith", names, [])).toBe(false);
    const id = newToolCallId();
    expect(id).toMatch(/^call_[0-9a-f]{20}$/);
    expect(identifierLeaks(id, names, [])).toBe(false);
  });

  it("reads tool data as JSON: escaped strings, keys and numbers", () => {
    const secrets = vaultWith(["Ann Smith", "PERSON"], ["4242", "CUSTOMER_ID"]);
    expect(jsonLeaks('{"note":"\\"Ann Smith\\" said"}', secrets, [])).toBe(true);
    expect(jsonLeaks('{"Ann Smith":1}', secrets, [])).toBe(true);
    expect(jsonLeaks('{"id":4242}', secrets, [])).toBe(true);
    expect(jsonLeaks('{"id":42}', secrets, [])).toBe(false);
    expect(() =>
      guardMessages([{ role: "tool", content: '{"who":"Ann\\u0020Smith"}', tool_call_id: "call_00000000000000000000" }], secrets, []),
    ).toThrow("Privacy mode stopped this request: private text was about to leave the device unmasked.");
    expect(() =>
      guardMessages([{ role: "assistant", content: "", tool_calls: [{ id: "Ann_Smith-notes", type: "function", function: { name: "read", arguments: "{}" } }] }], secrets, []),
    ).toThrow("Privacy mode stopped this request");
    expect(() => guardMessages([{ role: "user", content: `Hello ${placeholderFor("PERSON", 1)}` }], secrets, [])).not.toThrow();
  });
});
