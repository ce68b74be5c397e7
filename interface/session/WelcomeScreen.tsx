// The welcome screen on its own, free of the session's code, so the window can
// paint it before the editor and the document workspace have loaded.

export interface WelcomeActions {
  newDocument(): void;
  open(): void;
  trySample(): void;
  startPractice(): void;
}

export function WelcomeScreen({ actions }: { actions: WelcomeActions }) {
  return (
    <section className="welcome" aria-label="Welcome">
      <h1 className="welcome-title">Welcome to Korvel</h1>
      <p className="welcome-text">Write a document, discuss a passage, and review proposed changes before accepting them.</p>
      <div className="button-row welcome-actions">
        <button type="button" className="button primary" data-welcome="newDocument" onClick={() => actions.newDocument()}>New document</button>
        <button type="button" className="button" data-welcome="open" onClick={() => actions.open()}>Open document</button>
        <button type="button" className="button" data-welcome="trySample" onClick={() => actions.trySample()}>Try a sample</button>
        {/* The guided practice: a comment, a proposal, accept and reject, without an account. */}
        <button type="button" className="button" data-welcome="startPractice" onClick={() => actions.startPractice()}>Take the tutorial</button>
      </div>
      <p className="welcome-hint">.mdann preserves the review session. Markdown, Word, and PowerPoint are import and export formats.</p>
    </section>
  );
}
