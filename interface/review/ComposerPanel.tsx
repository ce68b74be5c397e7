import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useDismissLayer } from "../ui/dismissStack";
import { useReturnFocus } from "../ui/focusTrap";
import { placeFloating, clamp, viewportSize, WINDOW_MARGIN } from "../ui/floating";
import { Icon } from "../ui/icons";
import {
  LENGTH_BOUNDS, TONE_SAMPLES, choiceQuestion, countWords, findChoiceCues, lengthBeads, readChoiceDraft, targetWordCount,
  writeChoiceDraft, type ChoiceCue, type ChoiceDraft,
} from "./choices";
import { intraTurnOptions, type Formality, type LengthDirection, type Warmth } from "../agent/turnChoices";
import { selectionScopes, showComposerScope, type Range, type ScopeChoice } from "./composerScope";
import type { CommentMode } from "../changes/records";
import type { ComposerState, ReviewController } from "./reviewController";
import { isMac, useSessionSnapshot } from "./useReview";

const CUE_SETTLE_MS = 450;

type Chooser = { kind: "scope" | "shorter" | "longer" | "tone"; cue: number };

function sameRange(a: Range, b: Range) {
  return a.from === b.from && a.to === b.to;
}

function paneBounds(pane: HTMLElement | null) {
  const rect = pane?.getBoundingClientRect();
  return rect ?? { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth };
}

export interface ComposerPanelProps {
  controller: ReviewController;
  pane: HTMLElement | null;
  editable: boolean;
  sourceView?: boolean;
  /** Re-placement after scrolling, resizing and zooming. */
  layoutTick: number;
}

/** The floating panel where a comment is written, shown while the composer is open. */
export function ComposerPanel({ controller, pane, editable, sourceView = false, layoutTick }: ComposerPanelProps) {
  const state = controller.composer.state;
  if (!state || sourceView || !editable) return null;
  return <OpenComposer controller={controller} state={state} pane={pane} layoutTick={layoutTick} />;
}

function OpenComposer({ controller, state, pane, layoutTick }: { controller: ReviewController; state: ComposerState; pane: HTMLElement | null; layoutTick: number }) {
  const { session, editor } = controller;
  const snapshot = useSessionSnapshot(controller);
  const text = snapshot.drafts["composer"] ?? "";
  const [mode, setModeState] = useState<CommentMode>(() => (snapshot.drafts["composer-mode"] === "thread" ? "thread" : "edit"));
  const choiceDraft = useMemo(() => readChoiceDraft(snapshot.drafts["composer-choices"] ?? ""), [snapshot.drafts]);
  const listening = intraTurnOptions.enabled("listening");
  const field = useRef<HTMLTextAreaElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [chooser, setChooser] = useState<Chooser | null>(null);
  const [settledText, setSettledText] = useState(text);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);

  const writeDrafts = (nextText: string, nextMode: CommentMode) => {
    session.setDraft("composer", nextText);
    session.setDraft("composer-mode", nextText === "" ? "" : nextMode);
    session.setDraft("composer-anchor", nextText === "" ? "" : JSON.stringify(controller.composer.state ?? state));
  };
  const setText = (next: string) => writeDrafts(next, mode);
  const setMode = (next: CommentMode) => {
    setModeState(next);
    writeDrafts(text, next);
  };
  const setChoiceDraft = (next: ChoiceDraft) => session.setDraft("composer-choices", writeChoiceDraft(next));

  // The anchor follows the range as the document changes.
  useEffect(() => {
    if (text !== "") session.setDraft("composer-anchor", JSON.stringify(state));
  }, [state, text, session]);

  // Escape or a close gives the focus back where it was, the editor as a rule.
  useReturnFocus(true);
  // A hidden panel cannot take the focus, so it is given once the panel is placed.
  const focusedOnce = useRef(false);
  const placed = position !== null;
  useEffect(() => {
    if (!placed || focusedOnce.current) return;
    focusedOnce.current = true;
    field.current?.focus();
  }, [placed]);

  const fill = controller.fillRequest;
  const fillSerial = useRef(fill?.serial ?? 0);
  useEffect(() => {
    if (!fill || fill.serial === fillSerial.current) return;
    fillSerial.current = fill.serial;
    setModeState(fill.mode);
    writeDrafts(fill.text, fill.mode);
    field.current?.focus();
  });

  useEffect(() => {
    const timer = setTimeout(() => setSettledText(text), CUE_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  const scopes = useMemo(() => selectionScopes(editor.state.doc, state.origin), [editor.state.doc, state.origin]);
  const cues: ChoiceCue[] = listening && mode === "edit"
    ? findChoiceCues(text).filter((cue) => cue.to < text.length || settledText === text)
    : [];
  const currentScope = scopes.find((choice) => sameRange(choice.range, state.range));
  const showReach = scopes.length > 0 && ((listening && mode === "edit" && cues.length > 0) || !sameRange(state.range, state.origin));

  useEffect(() => {
    showComposerScope(editor, { range: showReach ? state.range : null });
  }, [editor, showReach, state.range]);

  // Placement: 8 px below the line where the range starts, above it near the bottom.
  useLayoutEffect(() => {
    if (editor.isDestroyed) return;
    let coords: { left: number; top: number; bottom: number };
    try {
      coords = editor.view.coordsAtPos(Math.min(state.range.from, editor.state.doc.content.size));
    } catch {
      setPosition(null);
      return;
    }
    const bounds = paneBounds(pane);
    if (coords.bottom < bounds.top || coords.top > bounds.bottom) {
      setPosition(null);
      return;
    }
    const element = panel.current;
    const size = { width: element?.offsetWidth ?? 380, height: element?.offsetHeight ?? 200 };
    setPosition(placeFloating(coords, size, viewportSize(), 8));
  }, [editor, state.range.from, pane, layoutTick, text, mode, chooser, state.error, showReach, cues.length]);

  const submit = () => {
    if (text.trim() === "") return;
    if (mode === "thread" || !listening) {
      controller.composer.submit(mode, text);
      return;
    }
    const choices: ChoiceDraft = {};
    if (choiceDraft.length) choices.length = choiceDraft.length;
    if (choiceDraft.tone) choices.tone = choiceDraft.tone;
    if (currentScope && currentScope.kind !== "selection") choices.scope = { kind: currentScope.kind, label: currentScope.label };
    controller.composer.submit(mode, text, choices);
  };

  const onFieldKey = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      submit();
    }
  };

  const onPanelKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape" && !event.defaultPrevented) {
      event.preventDefault();
      controller.composer.cancel();
    }
  };

  const onModeKey = (event: ReactKeyboardEvent) => {
    if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(event.key)) return;
    event.preventDefault();
    const next = mode === "edit" ? "thread" : "edit";
    setMode(next);
    panel.current?.querySelector<HTMLElement>(`[data-mode="${next}"]`)?.focus();
  };

  const openCue = (index: number) => {
    const cue = cues[index];
    if (!cue) return;
    if (cue.kind === "scope" && scopes.length <= 1) return;
    setChooser({ kind: cue.kind, cue: index });
  };

  const placeholder = `${mode === "edit" ? "What should change here?" : "What do you want to ask?"} (↵ to send, ⇧↵ for a new line)`;
  const reachLabel = currentScope?.label ?? "the selected text";
  const style: CSSProperties = position ? { left: position.left, top: position.top } : { visibility: "hidden", left: 0, top: 0 };

  return (
    <div ref={panel} className="composer floating-panel" role="dialog" aria-label="New comment" style={style} onKeyDown={onPanelKey}>
      <div className="mode-switch" role="radiogroup" aria-label="Comment mode" onKeyDown={onModeKey}>
        <button
          type="button" role="radio" data-mode="edit" aria-checked={mode === "edit"} tabIndex={mode === "edit" ? 0 : -1}
          title="The agent proposes a tracked change you accept or reject" onClick={() => setMode("edit")}
        >
          <Icon name="edit" /> Suggest
        </button>
        <button
          type="button" role="radio" data-mode="thread" aria-checked={mode === "thread"} tabIndex={mode === "thread" ? 0 : -1}
          title="Start a discussion thread — the agent weighs in without editing" onClick={() => setMode("thread")}
        >
          <Icon name="discussion" /> Ask
        </button>
      </div>

      {showReach && (
        <p className="composer-reach">
          I'll change{" "}
          {scopes.length > 1 ? (
            <button type="button" className="link-button" data-reach-label onClick={() => setChooser({ kind: "scope", cue: -1 })}>
              {reachLabel}
            </button>
          ) : (
            reachLabel
          )}
          .
        </p>
      )}

      <div className="composer-field">
        <textarea
          ref={field}
          className="composer-input"
          aria-label="Comment request"
          placeholder={placeholder}
          value={text}
          rows={3}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onFieldKey}
          onScroll={(event) => {
            const overlay = event.currentTarget.nextElementSibling as HTMLElement | null;
            if (overlay) overlay.scrollTop = event.currentTarget.scrollTop;
          }}
        />
        {cues.length > 0 && (
          <div className="cue-overlay" aria-hidden="false">
            {cueRuns(text, cues).map((run, i) =>
              run.cue === null ? (
                <span key={i}>{run.text}</span>
              ) : (
                <button key={i} type="button" className="cue-word" data-cue={run.cue} onClick={() => openCue(run.cue!)}>
                  {run.text}
                </button>
              ),
            )}
            {"\u200b"}
          </div>
        )}
      </div>

      {state.error && <p className="composer-error" role="alert">{state.error}</p>}
      {cues.length > 0 && <p className="composer-note">Read on this device. Nothing is sent until you press Send.</p>}

      <div className="button-row composer-actions">
        <button type="button" className="button" onClick={() => controller.composer.cancel()}>
          Cancel
        </button>
        {text !== "" && (
          <button type="button" className="button" onClick={() => setText("")}>
            Clear draft
          </button>
        )}
        <button type="button" className="button primary" disabled={text.trim() === ""} onClick={submit}>
          {mode === "edit" ? "Suggest change" : "Ask question"}
        </button>
      </div>

      {chooser && (
        <ChooserPopover
          key={`${chooser.kind}:${chooser.cue}`}
          anchor={() =>
            chooser.cue < 0
              ? panel.current?.querySelector<HTMLElement>("[data-reach-label]") ?? null
              : panel.current?.querySelector<HTMLElement>(`[data-cue="${chooser.cue}"]`) ?? null
          }
          layoutTick={layoutTick}
          onClose={(focusWord) => {
            const word = chooser.cue < 0 ? null : panel.current?.querySelector<HTMLElement>(`[data-cue="${chooser.cue}"]`);
            setChooser(null);
            showComposerScope(editor, { preview: null });
            if (focusWord && word) word.focus();
            else field.current?.focus();
          }}
        >
          {(close) =>
            chooser.kind === "scope" ? (
              <ReachChooser
                scopes={scopes}
                current={state.range}
                onPreview={(range) => showComposerScope(editor, { preview: range })}
                onChoose={(choice) => {
                  if (controller.composer.setReach(choice.range)) close();
                }}
              />
            ) : chooser.kind === "tone" ? (
              <ToneChooser draft={choiceDraft} onChange={setChoiceDraft} />
            ) : (
              <LengthChooser direction={chooser.kind} words={countWords(state.spanText)} draft={choiceDraft} onChange={setChoiceDraft} />
            )
          }
        </ChooserPopover>
      )}
    </div>
  );
}

function cueRuns(text: string, cues: readonly ChoiceCue[]): { text: string; cue: number | null }[] {
  const runs: { text: string; cue: number | null }[] = [];
  let at = 0;
  cues.forEach((cue, index) => {
    if (cue.from > at) runs.push({ text: text.slice(at, cue.from), cue: null });
    runs.push({ text: text.slice(cue.from, cue.to), cue: index });
    at = cue.to;
  });
  if (at < text.length) runs.push({ text: text.slice(at), cue: null });
  return runs;
}

function ChooserPopover({
  anchor, layoutTick, onClose, children,
}: {
  anchor: () => HTMLElement | null;
  layoutTick: number;
  onClose: (focusWord: boolean) => void;
  children: (close: () => void) => React.ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const close = () => onClose(!ref.current?.contains(document.activeElement) && document.activeElement === document.body);
  useDismissLayer(true, ref, close);
  useLayoutEffect(() => {
    const word = anchor();
    const rect = word?.getBoundingClientRect();
    if (!rect || rect.bottom < 0 || rect.top > window.innerHeight) {
      setPosition(null);
      return;
    }
    const size = { width: ref.current?.offsetWidth ?? 260, height: ref.current?.offsetHeight ?? 160 };
    setPosition(placeFloating({ left: rect.left - 12, top: rect.top, bottom: rect.bottom }, size, viewportSize(), 7));
  }, [layoutTick]);
  const focusedOnce = useRef(false);
  useEffect(() => {
    if (!position || focusedOnce.current) return;
    focusedOnce.current = true;
    ref.current?.querySelector<HTMLElement>("input, button, [tabindex='0']")?.focus();
  }, [position]);
  return (
    <div
      ref={ref}
      className="chooser floating-panel"
      role="dialog"
      style={position ? { left: position.left, top: position.top, position: "fixed" } : { visibility: "hidden", position: "fixed" }}
    >
      {children(close)}
    </div>
  );
}

function ReachChooser({ scopes, current, onPreview, onChoose }: {
  scopes: ScopeChoice[];
  current: Range;
  onPreview: (range: Range | null) => void;
  onChoose: (choice: ScopeChoice) => void;
}) {
  return (
    <div className="chooser-body">
      <h3 className="chooser-title">{choiceQuestion("scope")}</h3>
      <div role="listbox" aria-label={choiceQuestion("scope")} className="reach-rows" onMouseLeave={() => onPreview(null)}>
        {scopes.map((choice) => (
          <button
            key={choice.kind}
            type="button"
            role="option"
            aria-selected={sameRange(choice.range, current)}
            className="reach-row"
            onMouseEnter={() => onPreview(choice.range)}
            onFocus={() => onPreview(choice.range)}
            onBlur={() => onPreview(null)}
            onClick={() => onChoose(choice)}
          >
            {choice.kind === "selection" && scopes.length > 1 ? `just ${choice.label}` : choice.label}
          </button>
        ))}
      </div>
    </div>
  );
}

function LengthChooser({ direction, words, draft, onChange }: {
  direction: LengthDirection;
  words: number;
  draft: ChoiceDraft;
  onChange: (draft: ChoiceDraft) => void;
}) {
  const [low, high] = LENGTH_BOUNDS[direction];
  const chosen = draft.length?.direction === direction ? draft.length.percent : null;
  const percent = chosen ?? (direction === "shorter" ? 95 : 110);
  const target = targetWordCount(words, percent);
  const beads = lengthBeads(words, direction, chosen);
  return (
    <div className="chooser-body">
      <h3 className="chooser-title">{choiceQuestion(direction)}</h3>
      <p className="chooser-heading">{chosen === null ? `${words} words` : `${words} → about ${target}`}</p>
      <div className="beads" aria-hidden="true">
        {beads.dimmed.map((dim, i) => <span key={i} className={dim ? "bead dim" : "bead"} />)}
        {Array.from({ length: beads.extra }, (_, i) => <span key={`x${i}`} className="bead extra" />)}
      </div>
      <input
        type="range"
        min={low}
        max={high}
        step={1}
        value={percent}
        aria-label={direction === "shorter" ? "Length, as a share of the selection" : "Length, as a multiple of the selection"}
        aria-valuetext={chosen === null ? `${words} words, unchanged` : `about ${target} words of ${words}`}
        onChange={(event) => onChange({ ...draft, length: { direction, percent: Number(event.target.value) } })}
      />
      {chosen !== null && (
        <button type="button" className="link-button" onClick={() => onChange({ ...draft, length: undefined })}>
          No length change
        </button>
      )}
    </div>
  );
}

const TONE_CORNERS: { warmth: Warmth; formality: Formality }[] = [
  { warmth: "cool", formality: "formal" },
  { warmth: "warm", formality: "formal" },
  { warmth: "cool", formality: "casual" },
  { warmth: "warm", formality: "casual" },
];

function ToneChooser({ draft, onChange }: { draft: ChoiceDraft; onChange: (draft: ChoiceDraft) => void }) {
  const [pointed, setPointed] = useState<number | null>(null);
  const chosenIndex = draft.tone ? TONE_CORNERS.findIndex((c) => c.warmth === draft.tone!.warmth && c.formality === draft.tone!.formality) : -1;
  const shown = pointed ?? (chosenIndex >= 0 ? chosenIndex : null);
  const pad = useRef<HTMLDivElement>(null);
  const choose = (index: number) => onChange({ ...draft, tone: index === chosenIndex ? undefined : TONE_CORNERS[index] });
  const onKey = (event: ReactKeyboardEvent, index: number) => {
    const moves: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -2, ArrowDown: 2 };
    const move = moves[event.key];
    if (move === undefined) return;
    event.preventDefault();
    const column = index % 2;
    let next = index + move;
    if ((move === -1 && column === 0) || (move === 1 && column === 1)) next = index;
    next = clamp(next, 0, 3);
    pad.current?.querySelectorAll<HTMLElement>("[data-corner]")[next]?.focus();
    setPointed(next);
  };
  return (
    <div className="chooser-body">
      <h3 className="chooser-title">{choiceQuestion("tone")}</h3>
      <div className="tone-axes"><span>formal</span></div>
      <div className="tone-row">
        <span className="tone-axis">cool</span>
        <div ref={pad} className="tone-pad" role="radiogroup" aria-label="Tone: warm to cool across, formal to casual down">
          {TONE_CORNERS.map((corner, index) => (
            <button
              key={index}
              type="button"
              role="radio"
              data-corner={index}
              aria-checked={index === chosenIndex}
              aria-label={`${corner.warmth} and ${corner.formality}`}
              tabIndex={index === (chosenIndex >= 0 ? chosenIndex : 0) ? 0 : -1}
              className="tone-corner"
              onMouseEnter={() => setPointed(index)}
              onMouseLeave={() => setPointed(null)}
              onFocus={() => setPointed(index)}
              onKeyDown={(event) => onKey(event, index)}
              onClick={() => choose(index)}
            />
          ))}
        </div>
        <span className="tone-axis">warm</span>
      </div>
      <div className="tone-axes"><span>casual</span></div>
      <p className="tone-sample-lead">Example wording — the same for every document</p>
      <p className="tone-sample">
        {shown === null ? "Point at a corner." : `“${TONE_SAMPLES[`${TONE_CORNERS[shown]!.warmth}-${TONE_CORNERS[shown]!.formality}`]}”`}
      </p>
    </div>
  );
}

export interface CommentButtonProps {
  controller: ReviewController;
  pane: HTMLElement | null;
  editable: boolean;
  sourceView?: boolean;
  layoutTick: number;
  /** Buttons privacy mode adds beside it. */
  extra?: React.ReactNode;
}

export const COMMENT_SHORTCUT = isMac ? "⌘⇧M" : "Ctrl+Shift+M";

/** "+ Comment" beside a non-empty selection while the composer is closed. */
export function CommentButton({ controller, pane, editable, sourceView = false, layoutTick, extra }: CommentButtonProps) {
  const { editor } = controller;
  const selection = editor.state.selection;
  void layoutTick;
  if (selection.empty || controller.composer.state || sourceView || !editable || editor.isDestroyed) return null;
  let coords: { right: number; top: number; bottom: number };
  try {
    coords = editor.view.coordsAtPos(selection.to);
  } catch {
    return null;
  }
  const bounds = paneBounds(pane);
  if (coords.bottom < bounds.top || coords.top > bounds.bottom) return null;
  const width = 96;
  const left = Math.max(WINDOW_MARGIN, Math.min(coords.right + 6, bounds.right - WINDOW_MARGIN - width));
  return (
    <div className="comment-button-group" style={{ left, top: coords.top - 4 }}>
      <button
        type="button"
        className="comment-button"
        title={`Add comment (${COMMENT_SHORTCUT})`}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => controller.composer.open()}
      >
        + Comment
      </button>
      {extra}
    </div>
  );
}
