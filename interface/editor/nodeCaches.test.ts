import { describe, expect, it } from "vitest";
import { Schema } from "@tiptap/pm/model";
import { NodeCache, onNodeCacheReset, resetNodeCaches } from "../changes/nodeCaches";
import { storedDocumentJson } from "./storedJson";

const schema = new Schema({ nodes: { doc: { content: "paragraph+" }, paragraph: { content: "text*" }, text: {} } });
const doc = schema.node("doc", null, [schema.node("paragraph", null, [schema.text("One")]), schema.node("paragraph", null, [schema.text("Two")])]);

describe("node caches", () => {
  it("a reset drops every cache's entries, live keys included, runs the registered resets, and the caches fill again", () => {
    const names = new NodeCache<string, object>();
    const sizes = new NodeCache<number, object>();
    const key = {};
    names.set(key, "kept");
    sizes.set(key, 3);
    let resets = 0;
    onNodeCacheReset(() => resets++);
    resetNodeCaches();
    expect([names.has(key), sizes.get(key), resets]).toEqual([false, undefined, 1]);
    names.set(key, "again");
    expect(names.get(key)).toBe("again");
  });

  it("a module's cache works its answer out again after a reset, the same answer", () => {
    const json = storedDocumentJson(doc);
    expect(storedDocumentJson(doc)).toBe(json);
    resetNodeCaches();
    const again = storedDocumentJson(doc);
    expect(again).not.toBe(json);
    expect(again).toEqual(json);
  });
});
