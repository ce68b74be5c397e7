import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorMessage } from "../host/errors";
import { useDismissLayer } from "../ui/dismissStack";
import { useReturnFocus } from "../ui/focusTrap";
import { Icon } from "../ui/icons";
import { moveMenuFocus } from "../ui/menuKeys";
import { OPEN_RECENT_EVENT, baseName, formatShortcut, type Recent, type SessionFiles } from "./fileLayer";
import type { SessionView } from "./sessionCore";

// The toolbar menus of the document shell. Opening one closes any other; Escape
// or a press outside closes it; Up, Down, Home and End move between items.

let closeOpenMenu: (() => void) | null = null;

function useMenu(): { open: boolean; setOpen: (open: boolean) => void; ref: React.RefObject<HTMLDivElement | null> } {
  const [open, setOpenState] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpenState(false), []);
  const setOpen = useCallback(
    (next: boolean) => {
      if (next) {
        if (closeOpenMenu && closeOpenMenu !== close) closeOpenMenu();
        closeOpenMenu = close;
      } else if (closeOpenMenu === close) closeOpenMenu = null;
      setOpenState(next);
    },
    [close],
  );
  useDismissLayer(open, ref, () => setOpen(false));
  return { open, setOpen, ref };
}

interface MenuFrameProps {
  name: string;
  open: boolean;
  panelRef: React.RefObject<HTMLDivElement | null>;
  trigger: ReactNode;
  children: ReactNode;
}

function MenuFrame({ name, open, panelRef, trigger, children }: MenuFrameProps) {
  useReturnFocus(open);
  useEffect(() => {
    if (open) panelRef.current?.querySelector<HTMLButtonElement>('[role="menuitem"]:not(:disabled)')?.focus();
  }, [open, panelRef]);
  return (
    <div className="menu-anchor" ref={panelRef}>
      {trigger}
      {open && (
        <div className="menu-panel floating-panel" role="menu" aria-label={name} onKeyDown={moveMenuFocus}>
          {children}
        </div>
      )}
    </div>
  );
}

export function MenuItem({ label, hint, title, disabled, onChoose }: { label: string; hint?: string; title?: string; disabled?: boolean; onChoose: () => void }) {
  return (
    <button type="button" role="menuitem" className="menu-item" title={title} disabled={disabled} onClick={onChoose}>
      <span className="menu-item-label">{label}</span>
      {hint && <span className="menu-item-hint">{hint}</span>}
    </button>
  );
}

const Separator = () => <div className="menu-separator" role="separator" />;

export interface NewMenuActions {
  newDocument(): void;
  newTemplate(): void;
  templateFromThisDocument(): void;
  templateFromAnotherDocument(): void;
}

/**
 * The toolbar's "New": a new document, or the step "New template" with its own
 * items. Right arrow on the step goes in, Left arrow, Escape or "‹ New" comes back.
 */
export function NewMenu({ actions, shortcut, refusal }: { actions: NewMenuActions; shortcut: string; refusal: string | null }) {
  const { open, setOpen, ref } = useMenu();
  const [step, setStep] = useState<"new" | "template">("new");
  const moved = useRef(false);
  const go = (next: "new" | "template") => {
    moved.current = true;
    setStep(next);
  };
  useEffect(() => {
    if (!open) setStep("new");
  }, [open]);
  // Escape inside the step goes back one level; the menu's own layer closes it from the first.
  useDismissLayer(open && step === "template", null, () => go("new"));
  useEffect(() => {
    if (!open || !moved.current) return;
    moved.current = false;
    const panel = ref.current?.querySelector<HTMLElement>('[role="menu"]');
    const target = step === "template" ? panel?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)') : panel?.querySelector<HTMLElement>("[data-new-step]");
    target?.focus();
  }, [open, step, ref]);
  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (step === "new" && event.key === "ArrowRight" && (event.target as HTMLElement).hasAttribute("data-new-step")) {
      event.preventDefault();
      go("template");
    } else if (step === "template" && event.key === "ArrowLeft") {
      event.preventDefault();
      go("new");
    }
  };
  const trigger = (
    <button type="button" className="tool-button" title={`New document (${shortcut}) or template`} aria-expanded={open} aria-haspopup="menu" onClick={() => setOpen(!open)}>
      New
    </button>
  );
  return (
    <MenuFrame name={step === "template" ? "New template" : "New"} open={open} panelRef={ref} trigger={trigger}>
      <div className="menu-step" role="none" onKeyDown={onKeyDown}>
        {step === "new" ? (
          <>
            <MenuItem label="New document" hint={`A blank document to write and annotate (${shortcut})`} onChoose={choose(actions.newDocument)} />
            <button type="button" role="menuitem" className="menu-item menu-item-step" aria-haspopup="menu" data-new-step="" onClick={() => go("template")}>
              <span className="menu-item-label">New template</span>
              <span className="menu-item-hint">Blank, or from the structure of a document</span>
            </button>
          </>
        ) : (
          <>
            <MenuItem label="‹ New" onChoose={() => go("new")} />
            <Separator />
            <MenuItem label="Blank template" hint="Headings for the outline, instructions under each — then Draft document" onChoose={choose(actions.newTemplate)} />
            <MenuItem
              label="Template from this document…"
              hint={refusal ?? "Keeps the headings, turns the text under them into drafting instructions"}
              disabled={refusal !== null}
              onChoose={choose(actions.templateFromThisDocument)}
            />
            <MenuItem
              label="Template from another document…"
              hint="Choose a Word, PowerPoint, Markdown or Korvel file — it is read, never changed"
              onChoose={choose(actions.templateFromAnotherDocument)}
            />
          </>
        )}
      </div>
    </MenuFrame>
  );
}

export interface OpenRecentMenuProps {
  files: SessionFiles;
  openPath: (path: string) => void;
  shortcut: string;
  editTemplate?: () => void;
}

export function OpenRecentMenu({ files, openPath, shortcut, editTemplate }: OpenRecentMenuProps) {
  const { open, setOpen, ref } = useMenu();
  const [entries, setEntries] = useState<Recent[] | null>(null);
  const [note, setNote] = useState<string | null>(null);

  const reload = useCallback(async () => {
    try {
      setEntries(await files.listRecentDocuments());
      setNote(null);
    } catch (error) {
      setNote(errorMessage(error));
    }
  }, [files]);

  useEffect(() => {
    const onOpenRecent = () => {
      setOpen(true);
      void reload();
    };
    window.addEventListener(OPEN_RECENT_EVENT, onOpenRecent);
    return () => window.removeEventListener(OPEN_RECENT_EVENT, onOpenRecent);
  }, [reload, setOpen]);

  const choose = async (entry: Recent) => {
    try {
      const path = await files.openRecentDocument(entry.id);
      setOpen(false);
      openPath(path);
    } catch (error) {
      setNote(errorMessage(error));
    }
  };
  const remove = async (id: string | null) => {
    await files.removeRecentDocuments(id).catch((error: unknown) => setNote(errorMessage(error)));
    await reload();
  };

  const trigger = (
    <button
      type="button"
      className="tool-button"
      aria-label="Open Recent"
      title={`Open Recent (${shortcut})`}
      aria-expanded={open}
      onClick={() => {
        setOpen(!open);
        void reload();
      }}
    >
      <Icon name="down" />
    </button>
  );
  return (
    <MenuFrame name="Open Recent" open={open} panelRef={ref} trigger={trigger}>
      {editTemplate && (
        <>
          <MenuItem label="Edit template…" hint="Open a template in the editor to change it" onChoose={() => (setOpen(false), editTemplate())} />
          <Separator />
        </>
      )}
      {note && <p className="menu-note" role="alert">{note}</p>}
      {entries?.length === 0 && <p className="menu-note">No recent documents.</p>}
      {entries?.map((entry) => (
        <div key={entry.id} className="recent-row">
          <MenuItem
            label={`${baseName(entry.path)}${entry.missing ? " (missing)" : ""}`}
            title={entry.path}
            disabled={entry.missing}
            onChoose={() => void choose(entry)}
          />
          {entry.missing && <MenuItem label="Remove missing entry" onChoose={() => void remove(entry.id)} />}
        </div>
      ))}
      <Separator />
      <MenuItem label="Clear history" onChoose={() => void remove(null)} />
    </MenuFrame>
  );
}

export function SaveOptionsMenu({ saveCopy, shortcut, disabled, reason }: { saveCopy: () => void; shortcut: string; disabled: boolean; reason?: string }) {
  const { open, setOpen, ref } = useMenu();
  const trigger = (
    <button
      type="button"
      className="tool-button"
      aria-label="More save options"
      title={disabled ? reason : "Save a copy…"}
      aria-expanded={open}
      disabled={disabled}
      onClick={() => setOpen(!open)}
    >
      <Icon name="down" />
    </button>
  );
  return (
    <MenuFrame name="More save options" open={open} panelRef={ref} trigger={trigger}>
      <MenuItem label="Save a copy…" hint={`To a new .mdann file, review session included (${shortcut})`} onChoose={() => (setOpen(false), saveCopy())} />
    </MenuFrame>
  );
}

export interface ExportActions {
  exportMd(): void;
  exportTemplate(): void;
  exportDocx(): void;
  exportPptx(): void;
}

const OFFICE_EXPORTS = [
  { kind: "docx", label: "Word (.docx)", app: "Word", title: "Write a Word file with the original styles and page setup" },
  { kind: "pptx", label: "PowerPoint (.pptx)", app: "PowerPoint", title: "Write the edited text back into the original slides, leaving the layout untouched" },
] as const;

/** The export note on a drafted document's open questions: question markers are not exported. */
export function unresolvedQuestionsNote(count: number): string | null {
  if (count <= 0) return null;
  return count === 1
    ? "1 question is unresolved; question markers are not exported."
    : `${count} questions are unresolved; question markers are not exported.`;
}

export function ExportMenu({ view, actions, unresolvedQuestions }: { view: SessionView; actions: ExportActions; unresolvedQuestions?: () => number }) {
  const { open, setOpen, ref } = useMenu();
  const run = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  const trigger = (
    <button type="button" className="tool-button" aria-expanded={open} onClick={() => setOpen(!open)}>
      Export
    </button>
  );
  return (
    <MenuFrame name="Export" open={open} panelRef={ref} trigger={trigger}>
      <p className="menu-note">Exports contain accepted document text. .mdann preserves the review session.</p>
      <p className="menu-note">{view.unresolvedProposals} unresolved proposals</p>
      {open && view.templateKind === "generated" && unresolvedQuestionsNote(unresolvedQuestions?.() ?? 0) !== null && (
        <p className="menu-note">{unresolvedQuestionsNote(unresolvedQuestions?.() ?? 0)}</p>
      )}
      {view.templateKind && (
        <>
          <MenuItem
            label="Template source (.mdannt)"
            title={view.templateKind === "authoring" ? "Write this template, instructions included, as a .mdannt file" : "Write the template this document was drafted from, instructions included"}
            hint={view.templateKind === "authoring" ? "The template with its instructions. Pending template changes are not included." : "The template this was drafted from, with its instructions — not this document."}
            onChoose={run(actions.exportTemplate)}
          />
          <Separator />
        </>
      )}
      <MenuItem label="Markdown (.md)" onChoose={run(actions.exportMd)} />
      {OFFICE_EXPORTS.map((item) => {
        const enabled = view.sourceKind === item.kind;
        return (
          <MenuItem
            key={item.kind}
            label={item.label}
            disabled={!enabled}
            title={enabled ? item.title : `Only documents imported from ${item.app} can be exported back to .${item.kind}`}
            hint={enabled ? undefined : `Requires a ${item.app} import`}
            onChoose={run(item.kind === "docx" ? actions.exportDocx : actions.exportPptx)}
          />
        );
      })}
    </MenuFrame>
  );
}

export { formatShortcut };
