import { mapMarkdownMedia } from "../formats/markdownExport";
import { assessDraft, type DraftAssessment } from "../templates/assessDraft";
import { templateSourceOf } from "../formats/templateSource";
import { errorMessage } from "../host/errors";
import { cleanForExport } from "../changes/exportCleaning";
import type { TemplateRecord } from "../formats/templateRecord";
import { baseName, withoutKnownExtension, type SaveKind } from "./fileLayer";
import type { ImportWarning } from "./officeFormats";
import { PRACTICE_NOTICE, defaultName } from "./saving";
import { Superseded } from "./sessionCore";
import type { SessionCore } from "./sessionCore";

// Exports: Markdown with its media folder, the template's source, and Word or
// PowerPoint over the imported package; none of them changes the document.

export class DocumentExports {
  constructor(private readonly core: SessionCore) {}

  private exportBase(): string {
    const state = this.core.session.read();
    return state.path ? baseName(state.path).replace(/\.mdann$/i, "") : withoutKnownExtension(state.displayName);
  }

  private refusePractice(): boolean {
    if (!this.core.session.read().practice) return false;
    this.core.notice = PRACTICE_NOTICE;
    this.core.publish();
    return true;
  }

  /** The drafting check of the document as it is now; null when it was not drafted or has no editor. */
  private assess(): DraftAssessment | null {
    const editor = this.core.editor();
    const state = this.core.session.read();
    if (!editor) return null;
    return assessDraft(state.template, editor.state.doc, state.comments, this.core.session.mutationRef);
  }

  private setPendingExport(assessment: DraftAssessment | null): void {
    this.core.pendingExport = assessment ? { assessment } : null;
    this.core.publish();
  }

  /** A drafted document with gaps asks first: the pending export holds what is missing. */
  exportMd = () =>
    this.core.busy("exporting", async () => {
      if (this.refusePractice()) return;
      const assessment = this.assess();
      if (assessment && !assessment.complete) return this.setPendingExport(assessment);
      await this.writeMarkdown();
    }, undefined);

  confirmExport = () =>
    this.core.busy("exporting", async (): Promise<"exported" | "changed" | "cancelled"> => {
      const pending = this.core.pendingExport;
      if (!pending) return "cancelled";
      const assessment = this.assess();
      if (!assessment) {
        this.setPendingExport(null);
        return "cancelled";
      }
      if (assessment.revision !== pending.assessment.revision && !assessment.complete) {
        this.setPendingExport(assessment);
        return "changed";
      }
      this.setPendingExport(null);
      await this.writeMarkdown();
      return "exported";
    }, "cancelled");

  cancelExport = () => this.setPendingExport(null);

  private async writeMarkdown(): Promise<void> {
    const state = this.core.session.capture();
    const operation = this.core.session.operation;
    const target = await this.core.choose("md", "export", `${this.exportBase()}.md`);
    if (!target || this.core.session.operation !== operation) return;
    const mapped = mapMarkdownMedia(state.file?.markdown ?? "", target, this.core.session.assets.getAssets());
    await this.writeExport(target, mapped.files.length > 0, /\.md$/i, async () => {
      for (const media of mapped.files) await this.core.files.writeExportFile(media.path, media.data);
      await this.core.files.writeGrantedFile(target, `${mapped.markdown}\n`);
    });
    this.core.signal("Document.exported", { format: "md", warningCount: "0" });
  }

  exportTemplate = () =>
    this.core.busy("exporting", async () => {
      if (this.refusePractice()) return;
      const state = this.core.session.capture();
      const template = state.template as (TemplateRecord & { originalImport?: { text: string }; pinned?: { source?: string } }) | null;
      if (!template) return;
      const operation = this.core.session.operation;
      let text: string;
      let mapMedia = false;
      if (template.kind === "generated" && typeof template.pinned?.source === "string") text = template.pinned.source;
      else if (template.kind === "authoring" && template.originalImport) text = template.originalImport.text;
      else {
        text = templateSourceOf(state.file!.doc).text;
        mapMedia = template.kind === "authoring";
      }
      const target = await this.core.choose("mdannt", "export", defaultName(state.displayName, ".mdannt"));
      if (!target || this.core.session.operation !== operation) return;
      const mapped = mapMedia ? mapMarkdownMedia(text, target.replace(/\.mdannt$/i, ".md"), this.core.session.assets.getAssets()) : { markdown: text, files: [] };
      await this.writeExport(target, mapped.files.length > 0, /\.mdannt$/i, async () => {
        for (const media of mapped.files) await this.core.files.writeExportFile(media.path.replace(/\.md_media/, "_media"), media.data);
        await this.core.files.writeGrantedFile(target, mapped.markdown);
      });
      this.core.signal("Document.exported", { format: "mdannt", warningCount: "0" });
    }, undefined);

  exportDocx = () => this.exportOffice("docx");

  exportPptx = () => this.exportOffice("pptx");

  private exportOffice(kind: "docx" | "pptx") {
    return this.core.busy("exporting", async () => {
      if (this.refusePractice()) return;
      const source = this.core.session.sourceRef as { originalName?: string } | null;
      if (this.core.view.sourceKind !== kind) return;
      const state = this.core.session.capture();
      const operation = this.core.session.operation;
      const original = (source?.originalName ?? state.displayName).replace(new RegExp(`\\.${kind}$`, "i"), "");
      const target = await this.core.choose(kind as SaveKind, "export", `${original}.${kind}`);
      if (!target || this.core.session.operation !== operation) return;
      let warnings: ImportWarning[] = [];
      await this.writeExport(target, false, /$/, async () => {
        const cleaned = cleanForExport(state.file!.doc);
        const result = kind === "docx"
          ? await this.core.office.exportWord(cleaned, source, this.core.session.assets.getAssets())
          : await this.core.office.exportPowerPoint(cleaned, source);
        warnings = result.warnings;
        await this.core.files.writeExportFile(target, result.contents);
      });
      this.core.signal("Document.exported", { format: kind, warningCount: String(warnings.length) });
      if (warnings.length > 0) {
        this.core.report = { title: kind === "docx" ? "Exported to Word." : "Exported to PowerPoint.", warnings };
        this.core.publish();
      }
    }, undefined);
  }

  private async writeExport(target: string, media: boolean, ending: RegExp, write: () => Promise<void>): Promise<void> {
    const operation = this.core.session.operation;
    try {
      await write();
    } catch (error) {
      this.core.reportError(error, "export");
      if (this.core.session.operation === operation) {
        const stem = baseName(target).replace(ending, "");
        this.core.showError(`Couldn't export ${baseName(target)}: ${errorMessage(error)}${media ? ` ${stem}_media may be left beside it.` : ""}`);
      }
      throw new Superseded();
    }
  }
}
