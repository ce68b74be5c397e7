import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { checkSearchAvailability } from "../agent/agentTurn";
import type { ReviewController } from "../review/reviewController";
import { useControllerVersion } from "../review/useReview";
import type { DocumentSessionController } from "../session/sessionController";
import type { SessionView } from "../session/sessionCore";
import { compileTemplate, countPendingProposals, type DraftInputs } from "../templates/draftPlan";
import { AuthoringTemplateDialog, DraftDocumentDialog, DraftedDocumentDialog, TemplateIndicator } from "../templates/TemplateScreens";
import { describeTemplateStatus, generatedRecord } from "../templates/templateStatus";

// The drafting screens in the window: the indicator in the toolbar, the
// template dialog it opens, and the "Draft document" dialog, which also shows
// as "Use this template" while a template file waits to be used.

type Open = "template" | "draft" | null;

function useSearchAvailability(wanted: boolean): boolean | null {
  const [available, setAvailable] = useState<boolean | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    setAvailable(null);
    void checkSearchAvailability().then((value) => live && setAvailable(value));
    return () => {
      live = false;
    };
  }, [wanted]);
  return available;
}

export function TemplateArea({ controller, documents, view, editable }: {
  controller: ReviewController;
  documents: DocumentSessionController;
  view: SessionView;
  editable: boolean;
}) {
  const version = useControllerVersion(controller);
  const templates = controller.templates;
  const status = useSyncExternalStore(templates.subscribeDrafting, templates.status);
  const [open, setOpen] = useState<Open>(null);
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const record = controller.session.read().template;
  const authoring = record?.kind === "authoring";
  const parked = view.pendingTemplate;

  const compiled = useMemo(() => (authoring ? compileTemplate(controller.editor.getJSON()) : null), [authoring, controller, version]);
  const pendingChanges = useMemo(() => (authoring ? countPendingProposals(controller.editor.getJSON()) : 0), [authoring, controller, version]);
  const errors = compiled?.diagnostics.filter((diagnostic) => diagnostic.severity === "error").length ?? 0;
  const pendingEdits = useMemo(() => (record?.kind === "generated" ? countPendingProposals(controller.editor.getJSON()) : 0), [record, controller, version]);
  const stale = templates.staleSections();
  const text = describeTemplateStatus(record, status, { pendingEdits, templateErrors: errors, staleSections: stale.length });

  const usingFile = parked !== null && !submitting && view.pendingOpen === null && !view.pendingClose;
  const draftShown = usingFile || (open === "draft" && authoring);
  const searchAvailable = useSearchAvailability(draftShown);
  useEffect(() => {
    if (!authoring && open === "draft") setOpen(null);
  }, [authoring, open]);

  const draftFromEditor = async (inputs: DraftInputs) => {
    setOpen(null);
    setError(null);
    const sessionId = controller.session.read().id;
    await templates.draft({ sessionId, revision: controller.session.mutationRef, inputs });
    const after = templates.status();
    if (controller.session.read().id === sessionId && controller.session.templateKind() === "authoring" && after.message) {
      setError(after.message);
      setOpen("draft");
    }
  };
  const draftFromFile = async (inputs: DraftInputs) => {
    if (!parked) return;
    setSubmitting(true);
    setError(null);
    await templates.draftFromPending(parked.id, inputs);
    setSubmitting(false);
    const after = templates.status();
    if (documents.getSnapshot().pendingTemplate?.id === parked.id && after.message) setError(after.message);
  };

  const drafted = generatedRecord(record);
  const titleOf = (id: string) => drafted?.pinned.contract.sections.find((section) => section.id === id)?.titleText ?? "A section";
  const firstTitle = compiled?.ok ? (compiled.contract.sections.find((section) => section.level === 1)?.titleText.trim() || "Untitled template") : "Untitled template";

  return (
    <>
      {text && !view.welcome && <TemplateIndicator status={text} authoring={authoring} onOpen={() => setOpen("template")} />}
      {open === "template" && text && authoring && compiled && (
        <AuthoringTemplateDialog
          status={text}
          diagnostics={compiled.diagnostics}
          pendingChanges={pendingChanges}
          canDraft={compiled.ok && errors === 0 && editable && compiled.contract.sections.some((section) => section.task)}
          onClose={() => setOpen(null)}
          onExport={() => (setOpen(null), void documents.exportTemplate())}
          onDraft={() => (setError(null), setOpen("draft"))}
        />
      )}
      {open === "template" && text && drafted && (
        <DraftedDocumentDialog
          status={text}
          record={drafted}
          staleTitles={stale.map(titleOf)}
          busy={status.activity !== "idle"}
          readOnly={!editable}
          onClose={() => setOpen(null)}
          onExportTemplate={() => (setOpen(null), void documents.exportTemplate())}
          onCancel={() => templates.cancelDraft()}
          onKeep={() => (setOpen(null), void templates.keepAvailableDraft())}
          onResume={() => (setOpen(null), void templates.resumeDraft())}
        />
      )}
      {usingFile && parked && (
        <DraftDocumentDialog
          key={parked.id}
          file={parked}
          title={parked.displayName}
          outline={parked.outline ?? []}
          diagnostics={parked.diagnostics}
          pendingChanges={parked.pendingProposals}
          runnable={parked.runnable}
          readOnly={false}
          searchAvailable={searchAvailable}
          error={error}
          onCancel={() => (setError(null), documents.dismissPendingTemplate(parked.id))}
          onEditTemplate={() => (setError(null), void documents.editPendingTemplate(parked.id))}
          onDraft={(inputs) => void draftFromFile(inputs)}
        />
      )}
      {!usingFile && open === "draft" && authoring && compiled && (
        <DraftDocumentDialog
          file={null}
          title={firstTitle}
          outline={compiled.ok ? compiled.contract.sections.map(({ id, level, titleText, task }) => ({ id, level, titleText, task })) : []}
          diagnostics={compiled.diagnostics}
          pendingChanges={pendingChanges}
          runnable={compiled.ok}
          readOnly={!editable}
          searchAvailable={searchAvailable}
          error={error}
          onCancel={() => (setError(null), setOpen(null))}
          onDraft={(inputs) => void draftFromEditor(inputs)}
        />
      )}
    </>
  );
}
