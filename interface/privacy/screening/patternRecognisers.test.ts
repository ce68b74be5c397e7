import { describe, expect, it } from "vitest";
import { detectionThreshold, resolveOverlaps } from "./detectionPolicy";
import { findPatternSpans, isValidIban, isValidIpv6, passesLuhn, patternMatches } from "./patternRecognisers";

const found = (text: string) => findPatternSpans(text).map((s) => [s.kind, s.text]);

describe("findPatternSpans", () => {
  it.each<[string, [string, string][]]>([
    // IBANs: checksum and the country's length decide, grouped or compact
    ["Pay DE89 3704 0044 0532 0130 00 today", [["IBAN", "DE89 3704 0044 0532 0130 00"]]],
    ["IBAN: GB82WEST12345698765432.", [["IBAN", "GB82WEST12345698765432"]]],
    ["DE89 3704 0044 0532 0130 00 USD", [["IBAN", "DE89 3704 0044 0532 0130 00"]]],
    ["DE88 3704 0044 0532 0130 00", []],
    ["DE89 3704 0044 0532 0130 0", []],
    // Cards: Luhn and a card-issuer prefix
    ["card 4111 1111 1111 1111 exp", [["CREDIT_CARD", "4111 1111 1111 1111"]]],
    ["card 5500-0000-0000-0004", [["CREDIT_CARD", "5500-0000-0000-0004"]]],
    ["4111 1111 1111 1112", []],
    ["order 1000000000000009", []],
    // BIC: a country code in place, and a digit or a naming word before an all-letter one
    ["BIC: DEUTDEFF", [["BIC_SWIFT", "DEUTDEFF"]]],
    ["send via NWBKGB2L", [["BIC_SWIFT", "NWBKGB2L"]]],
    ["INFORMATION", []],
    ["SWIFT code INFORMATION", []],
    ["DEADLINE", []],
    // IP addresses: every octet in range, no version numbers
    ["host 192.168.0.1.", [["IP_ADDRESS", "192.168.0.1"]]],
    ["256.1.1.1 and 1.2.3.4.5 and 01.2.3.4", []],
    ["v6 2001:db8::8a2e:370:7334 up", [["IP_ADDRESS", "2001:db8::8a2e:370:7334"]]],
    ["at 12:30:45 sharp", []],
    // Email and phone
    ["write to ann.smith@example.co.uk.", [["EMAIL", "ann.smith@example.co.uk"]]],
    ["call +44 20 7946 0958 now", [["PHONE", "+44 20 7946 0958"]]],
    ["call (030) 1234567", [["PHONE", "(030) 1234567"]]],
    ["call 555-123-4567", [["PHONE", "555-123-4567"]]],
    ["it costs 1234567 euros", []],
    // Postal codes and addresses
    ["London SW1A 1AA", [["POSTAL_CODE", "SW1A 1AA"]]],
    ["Springfield, IL 62704", [["POSTAL_CODE", "62704"]]],
    ["10115 Berlin", [["POSTAL_CODE", "10115"]]],
    ["lives at 221B Baker Street now", [["ADDRESS", "221B Baker Street"]]],
    ["Hauptstraße 12a", [["ADDRESS", "Hauptstraße 12a"]]],
    // Dates are checked against the calendar
    ["due 2024-02-29", [["DATE", "2024-02-29"]]],
    ["2023-02-29 and 2024-13-01", []],
    ["on 31/12/2024", [["DATE", "31/12/2024"]]],
    ["on 32/13/2024", []],
    ["on 3rd of March, 2024", [["DATE", "3rd of March, 2024"]]],
    ["on March 3, 2024", [["DATE", "March 3, 2024"]]],
    // Ids only beside the word that names them, and only with a digit
    ["see case no. 2024-00123 later", [["CASE_ID", "2024-00123"]]],
    ["ticket #AB1234", [["CASE_ID", "AB1234"]]],
    ["in case of rain", []],
    ["customer ID: C-99812", [["CUSTOMER_ID", "C-99812"]]],
    ["ref CUST-004512", [["CUSTOMER_ID", "CUST-004512"]]],
  ])("%s", (text, expected) => {
    expect(found(text)).toEqual(expected);
  });

  it("gives UTF-16 offsets whose slice is the span's text", () => {
    const text = "😀 Mail ann@example.org, IBAN DE89370400440532013000 on 2024-01-05";
    const spans = findPatternSpans(text);
    expect(spans.map((s) => s.kind)).toEqual(["EMAIL", "IBAN", "DATE"]);
    for (const s of spans) {
      expect(text.slice(s.start, s.end)).toBe(s.text);
      expect(s.confidence).toBeGreaterThanOrEqual(detectionThreshold(s.kind));
    }
  });

  it("lets a checked IBAN win over the phone number inside it", () => {
    // "0044 0532 0130 00" alone has an international phone number's shape
    expect(found("0044 0532 0130 00")).toEqual([["PHONE", "0044 0532 0130 00"]]);
    expect(found("DE89 3704 0044 0532 0130 00")).toEqual([["IBAN", "DE89 3704 0044 0532 0130 00"]]);
  });
});

describe("the quick tests before each pattern", () => {
  // Texts built from pieces of values and their near misses, in many orders:
  // a quick test that refuses a text holding a match would drop it here.
  const pieces = [
    "DE89 3704 0044 0532 0130 00", "GB82WEST12345698765432", "NO9386011117947", "4111 1111 1111 1111", "5500-0000-0000-0004",
    "DEUTDEFF", "NWBKGB2L", "BIC", "SWIFT", "192.168.0.1", "2001:db8::8a2e:370:7334", "::1", "12:30", "ann.smith@example.co.uk",
    "+44 20 7946 0958", "(030) 1234567", "555-123-4567", "01 23 45 67", "0044", "SW1A 1AA", "K1A 0B1", "62704-1234", "IL", "62704",
    "10115", "Berlin", ", 8001", "Zürich", "221B", "Baker", "Street", "Rd.", "Hauptstraße 12a", "Lindenweg 4", "2024-02-29",
    "31/12/2024", "3.4.24", "3rd of", "March", "Sept.", "3,", "2024", "case no.", "CASE-12", "ticket #AB1234", "caſe 77123",
    "customer ID:", "client", "C-99812", "CUST-004512", "CID12345", "Ann", "the", "a", ",", ".", "-", "😀", "é", "ﬁ", "12", "5",
  ];
  let seed = 17;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) >>> 8;
  const texts = Array.from({ length: 3000 }, () => {
    let text = "";
    for (let n = 1 + (next() % 12); n > 0; n--) text += pieces[next() % pieces.length] + ["", " ", " ", "\n"][next() % 4];
    return text;
  });

  it("find what the full patterns find, on thousands of mixed texts", () => {
    const kinds = new Set<string>();
    for (const text of texts) {
      const plain = patternMatches(text, { hints: false });
      expect(patternMatches(text), text).toEqual(plain);
      for (const span of plain) kinds.add(span.kind);
    }
    // Every recogniser found something, so none of their quick tests went untried.
    expect([...kinds].sort()).toEqual(
      ["ADDRESS", "BIC_SWIFT", "CASE_ID", "CREDIT_CARD", "CUSTOMER_ID", "DATE", "EMAIL", "IBAN", "IP_ADDRESS", "PHONE", "POSTAL_CODE"],
    );
  });
});

describe("checks", () => {
  it.each([
    ["DE89370400440532013000", true],
    ["NO9386011117947", true],
    ["DE8937040044053201300", false],
    ["ZZ89370400440532013000", false],
  ])("isValidIban(%s) is %s", (iban, valid) => expect(isValidIban(iban)).toBe(valid));

  it.each([
    ["4111111111111111", true],
    ["79927398713", true],
    ["4111111111111112", false],
    ["41a1", false],
  ])("passesLuhn(%s) is %s", (digits, valid) => expect(passesLuhn(digits)).toBe(valid));

  it.each([
    ["::1", true],
    ["1:2:3:4:5:6:7:8", true],
    ["1:2:3:4:5:6:7", false],
    ["1::2::3", false],
    ["1:2:3:4:5:6:7::8", false],
    ["12345::1", false],
  ])("isValidIpv6(%s) is %s", (address, valid) => expect(isValidIpv6(address)).toBe(valid));
});

describe("resolveOverlaps", () => {
  const span = (start: number, end: number, kind: string, confidence: number) => ({
    start,
    end,
    kind,
    text: "x".repeat(end - start),
    confidence,
  });

  it("keeps the most confident, then the longer, then the earlier, in text order", () => {
    const result = resolveOverlaps([
      span(0, 5, "PHONE", 0.6),
      span(2, 8, "IBAN", 0.95),
      span(10, 14, "DATE", 0.85),
      span(10, 16, "PHONE", 0.85),
      span(20, 23, "EMAIL", 0.9),
      span(22, 25, "EMAIL", 0.9),
      span(30, 30, "DATE", 1),
    ]);
    expect(result.map((s) => [s.start, s.end, s.kind])).toEqual([
      [2, 8, "IBAN"],
      [10, 16, "PHONE"],
      [20, 23, "EMAIL"],
    ]);
  });

  it("holds names to a higher threshold than other kinds", () => {
    expect([detectionThreshold("PERSON"), detectionThreshold("ORG"), detectionThreshold("IBAN")]).toEqual([
      0.7, 0.7, 0.5,
    ]);
  });
});
