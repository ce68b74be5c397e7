import { assetSrc, decodeBase64, encodeBase64, extensionForMediaType } from "../editor/assets";
import { checkImageBase64 } from "../editor/limits";
import type { PastedImages } from "../editor/pasteRules";
import { contentHash } from "../formats/contentHash";
import { errorMessage } from "../host/errors";
import { altTextOf, baseName, extensionOf } from "./fileLayer";
import type { DocumentSession } from "./documentSession";
import type { SessionCore } from "./sessionCore";

// Inserting an image: read through a grant, stored by content hash, measured
// after it is placed.

/**
 * Puts image bytes (base64) into the open document's asset table under their
 * content hash and answers the image's source. The size is measured after the
 * image is placed, so an image the page cannot decode never holds it up.
 */
export function storeImage(session: DocumentSession, data: string, mime: string, alt: string): string {
  checkImageBase64(data);
  const sessionId = session.read().id;
  const id = contentHash(decodeBase64(data));
  const known = session.assets.getAsset(id);
  session.assetsRef = session.assets.addAsset(id, alt ? { mime, data, alt } : { mime, data });
  if (known?.width === undefined) {
    void session.assets.measureAsset(id).then((size) => {
      if (!size || session.read().id !== sessionId) return;
      session.assetsRef = session.assets.setDimensions(id, size);
      session.schedule();
    });
  }
  return assetSrc(id);
}

const knownImageType = (type: string) => (extensionForMediaType(type) === "bin" ? "application/octet-stream" : type);

/** Pasted images become assets of the open document, as Insert image makes them. */
export function pastedImagesOf(session: DocumentSession): PastedImages {
  const store = (data: string, mime: string, alt: string | null): string | null => {
    try {
      return storeImage(session, data, knownImageType(mime), (alt ?? "").replace(/[[\]]/g, "").trim());
    } catch {
      // Over a limit: the paste leaves the image out, as a failed insert places nothing.
      return null;
    }
  };
  return {
    fromData: store,
    fromFile: async (file) => {
      const sessionId = session.read().id;
      const data = encodeBase64(new Uint8Array(await file.arrayBuffer()));
      if (session.read().id !== sessionId) return null;
      return store(data, file.type, null);
    },
  };
}

export class ImageInsertion {
  constructor(private readonly core: SessionCore) {}

  insertImage = () =>
    this.core.busy("inserting an image", async () => {
      this.core.bannerError = null;
      this.core.publish();
      const sessionId = this.core.session.read().id;
      const path = await this.core.choose("image", "insert");
      if (!path) return;
      try {
        const data = await this.core.files.readGrantedFile(path, true);
        const editor = this.core.editor();
        if (this.core.session.read().id !== sessionId || !editor) return;
        const alt = altTextOf(path);
        const mime = ({ ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp", ".svg": "image/svg+xml", ".bmp": "image/bmp", ".tif": "image/tiff", ".tiff": "image/tiff" } as Record<string, string>)[extensionOf(path)] ?? "application/octet-stream";
        const src = storeImage(this.core.session, data, mime, alt);
        editor.chain().focus().insertContent({ type: "image", attrs: { src, ...(alt ? { alt } : {}) } }).run();
        this.core.session.setDirty(true);
      } catch (error) {
        this.core.reportError(error, "insert");
        this.core.showError(`Couldn't insert ${baseName(path)}: ${errorMessage(error)}`);
      }
    }, undefined);
}
