import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { buildNotices, debianLicenceNames, npmNotices, packageFolderOf } from "./thirdPartyNotices.ts";

const modules = resolve("node_modules");

describe("licence notices", () => {
  it.each([
    [join(modules, "react/cjs/react.production.js"), join(modules, "react")],
    [join(modules, "@tiptap/core/dist/index.js"), join(modules, "@tiptap/core")],
    [`\0${join(modules, "a/node_modules/b/lib/x.js")}?commonjs-proxy`, join(modules, "a/node_modules/b")],
    [resolve("interface/main.tsx"), null],
    ["\0vite/preload-helper.js", null],
  ])("the package of %s", (id, folder) => {
    expect(packageFolderOf(id)).toBe(folder);
  });

  it("names each bundled package once, with its manifest's licence and its own licence text", () => {
    const found = npmNotices([
      join(modules, "react/index.js"),
      join(modules, "react/jsx-runtime.js"),
      join(modules, "@tiptap/core/dist/index.js"),
    ]);
    expect(found.map((item) => [item.name, item.licence])).toEqual([["react", "MIT"], ["@tiptap/core", "MIT"]]);
    expect(found[0]!.text).toContain("Permission is hereby granted");
  });

  it("reads a Debian copyright file's licence names and shares equal texts", () => {
    expect(debianLicenceNames("Files: *\nLicense: curl\n\nFiles: lib/x\nLicense: ISC\n text\nLicense: curl\n")).toBe("curl; ISC");
    const notices = buildNotices(
      [{ name: "b", version: "1", licence: "MIT", text: "same" }, { name: "a", version: "2", licence: "MIT", text: "same" }],
      [{ name: "libc6", version: "2.36", licence: "LGPL", text: "other" }],
    );
    expect(notices.texts).toEqual(["same", "other"]);
    expect(notices.packages.map((item) => [item.origin, item.name, item.text])).toEqual([["npm", "a", 0], ["npm", "b", 0], ["debian", "libc6", 1]]);
  });
});
