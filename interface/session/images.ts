import { checkImageBase64 } from "../editor/limits";
import { contentHash } from "../formats/contentHash";
import { errorMessage } from "../host/errors";
import { altTextOf, baseName, extensionOf } from "./fileLayer";
import type { SessionCore } from "./sessionCore";

// Inserting an image: read through a grant, stored by content hash, measured
// after it is placed.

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
        checkImageBase64(data);
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const id = contentHash(bytes);
        const alt = altTextOf(path);
        const mime = ({ ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp", ".svg": "image/svg+xml", ".bmp": "image/bmp", ".tif": "image/tiff", ".tiff": "image/tiff" } as Record<string, string>)[extensionOf(path)] ?? "application/octet-stream";
        const known = this.core.session.assets.getAsset(id);
        this.core.session.assetsRef = this.core.session.assets.addAsset(id, alt ? { mime, data, alt } : { mime, data });
        editor.chain().focus().insertContent({ type: "image", attrs: { src: `asset:${id}`, ...(alt ? { alt } : {}) } }).run();
        this.core.session.setDirty(true);
        // The size is measured after the insert, so an image the page cannot decode never holds it up.
        if (known?.width === undefined) {
          void this.core.session.assets.measureAsset(id).then((size) => {
            if (!size || this.core.session.read().id !== sessionId) return;
            this.core.session.assetsRef = this.core.session.assets.setDimensions(id, size);
            this.core.session.schedule();
          });
        }
      } catch (error) {
        this.core.reportError(error, "insert");
        this.core.showError(`Couldn't insert ${baseName(path)}: ${errorMessage(error)}`);
      }
    }, undefined);
}
