import { afterEach, describe, expect, it } from "vitest";
import { doc, image, makeEditor, paragraph } from "./testDocs";
import { AssetStore, assetIdOf, assetSrc, extensionForMediaType, isAssetSrc, mediaTypeForName } from "./assets";
import { PAUSED_IMAGE_TEXT } from "./imageNode";
import { TOO_MANY_IMAGES } from "./limits";
import { pagePrivacyState } from "./privacyState";

const PNG = "iVBORw0KGgo=";
const record = (alt?: string) => ({ mime: "image/png", data: PNG, ...(alt ? { alt } : {}) });

afterEach(() => pagePrivacyState.set("unknown"));

describe("AssetStore", () => {
  it("keeps the first record of equal bytes and never changes a table it handed out", () => {
    const store = new AssetStore();
    const first = store.addAsset("id1", record("first"));
    const second = store.addAsset("id1", record("second"));
    expect(second).toBe(first);
    expect(store.getAsset("id1")!.alt).toBe("first");
    const measured = store.setDimensions("id1", { width: 3, height: 4 });
    expect(measured).not.toBe(first);
    expect(first.id1!.width).toBeUndefined();
  });

  it("refuses a 2,049th asset and keeps the 2,048 it had", () => {
    const store = new AssetStore();
    const table: Record<string, ReturnType<typeof record>> = {};
    for (let i = 0; i < 2_048; i++) table[`id${i}`] = record();
    store.setAssets(table);
    expect(() => store.addAsset("extra", record())).toThrow(TOO_MANY_IMAGES);
    expect(Object.keys(store.getAssets())).toHaveLength(2_048);
  });

  it("resolves assets to cached addresses and gives fresh ones after a new table", () => {
    const store = new AssetStore();
    store.setAssets({ a: record() });
    const address = store.resolveSrc("asset:a");
    expect(address).not.toBe("");
    expect(store.resolveSrc("asset:a")).toBe(address);
    expect(store.resolveSrc("asset:none")).toBe("");
    expect(store.resolveSrc("https://x/y.png")).toBe("https://x/y.png");
    expect(store.resolveSrc(null)).toBe("");
    store.setAssets({ a: record() });
    expect(store.resolveSrc("asset:a")).not.toBe(address);
  });

  it("maps names and media types both ways", () => {
    expect(mediaTypeForName("Photo.JPEG")).toBe("image/jpeg");
    expect(mediaTypeForName("drawing.emf")).toBe("image/x-emf");
    expect(mediaTypeForName("notes.txt")).toBe("application/octet-stream");
    expect(extensionForMediaType("image/jpeg")).toBe("jpg");
    expect(extensionForMediaType("text/plain")).toBe("bin");
    expect(isAssetSrc(assetSrc("abc"))).toBe(true);
    expect(assetIdOf("asset:abc")).toBe("abc");
  });
});

describe("rendering images", () => {
  const rendered = (src: string, store = new AssetStore()) => {
    const editor = makeEditor(doc(paragraph(image(src))), {}, store);
    return editor.view.dom.querySelector(".image-view")!.firstElementChild as HTMLElement;
  };

  it("withholds remote images and non-image data while privacy may be on", () => {
    expect(rendered("https://example.com/a.png").getAttribute("aria-label")).toBe(PAUSED_IMAGE_TEXT);
    expect(rendered("data:text/plain;base64,aGk=").className).toBe("image-paused");
    expect(rendered(`data:image/png;base64,${PNG}`).tagName).toBe("IMG");
  });

  it("shows an asset, or the missing-image text with its alt text", () => {
    const store = new AssetStore();
    store.setAssets({ a: record() });
    const shown = rendered("asset:a", store);
    expect(shown.tagName).toBe("IMG");
    expect(shown.getAttribute("data-asset")).toBe("asset:a");
    const editor = makeEditor(doc(paragraph({ type: "image", attrs: { src: "asset:gone", alt: "  Chart  " } })));
    expect(editor.view.dom.querySelector(".image-missing")!.textContent).toBe("Missing image: Chart");
  });

  it("re-renders a remote image when privacy mode turns off, without editing the document", () => {
    const editor = makeEditor(doc(paragraph(image("https://example.com/a.png"))));
    const before = editor.state.doc;
    pagePrivacyState.set("off");
    const shown = editor.view.dom.querySelector(".image-view")!.firstElementChild!;
    expect(shown.tagName).toBe("IMG");
    expect(shown.getAttribute("src")).toBe("https://example.com/a.png");
    expect(editor.state.doc).toBe(before);
  });

  it("reads back the document's source, not the shown address", () => {
    const store = new AssetStore();
    store.setAssets({ a: record() });
    const source = makeEditor(doc(paragraph(image("asset:a"), image("https://example.com/a.png"))), {}, store);
    const target = makeEditor(doc(paragraph()), {}, store);
    target.view.pasteHTML(source.getHTML());
    const sources = target.getJSON().content![0]!.content!.map((node) => (node as { attrs?: Record<string, unknown> }).attrs?.src);
    expect(sources).toEqual(["asset:a", "https://example.com/a.png"]);
  });
});
