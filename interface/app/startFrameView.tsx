import { WelcomeScreen, type WelcomeActions } from "../session/WelcomeScreen";

// The start frame's markup alone: the build writes it into index.html, so the
// window paints it before any script has run, and the entry renders the same.

export function StartFrameView({ welcome, inHost }: { welcome: WelcomeActions; inHost?: boolean }) {
  return (
    <div className="app" data-starting="" data-in-host={inHost === undefined ? undefined : String(inHost)}>
      <header className="app-bar">
        <span className="app-name">Korvel</span>
      </header>
      <main className="workspace">
        <WelcomeScreen actions={welcome} />
      </main>
    </div>
  );
}
