import type { JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { stripPrivacyMarks } from "./stripPrivacyMarks";

describe("stripPrivacyMarks", () => {
  it("drops the terms registry and privacy marks at every depth, sharing untouched subtrees", () => {
    const untouched: JSONContent = { type: "paragraph", content: [{ type: "text", text: "plain", marks: [{ type: "bold" }] }] };
    const doc: JSONContent = {
      type: "doc",
      attrs: { korvelPrivateTerms: [{ value: "Ann" }] },
      content: [
        untouched,
        {
          type: "bulletList",
          content: [
            {
              type: "listItem",
              content: [
                {
                  type: "paragraph",
                  content: [
                    { type: "text", text: "Ann", marks: [{ type: "private", attrs: { kind: "MANUAL" } }] },
                    { type: "text", text: " and ", marks: [{ type: "notPrivate" }, { type: "italic" }] },
                  ],
                },
              ],
            },
          ],
        },
      ],
    };
    const before = structuredClone(doc);
    const stripped = stripPrivacyMarks(doc);
    expect(stripped).toEqual({
      type: "doc",
      content: [
        untouched,
        {
          type: "bulletList",
          content: [
            {
              type: "listItem",
              content: [{ type: "paragraph", content: [{ type: "text", text: "Ann" }, { type: "text", text: " and ", marks: [{ type: "italic" }] }] }],
            },
          ],
        },
      ],
    });
    expect(stripped.content![0]).toBe(untouched);
    expect(doc).toEqual(before);
  });

  it("keeps other attributes and returns a clean node itself", () => {
    expect(stripPrivacyMarks({ type: "doc", attrs: { korvelPrivateTerms: [], lang: "en" } })).toEqual({ type: "doc", attrs: { lang: "en" } });
    const clean: JSONContent = { type: "doc", attrs: { lang: "en" }, content: [{ type: "paragraph" }] };
    expect(stripPrivacyMarks(clean)).toBe(clean);
  });
});
