// Mounts the review workspace of a controller as the page fixtures' whole page.
import type { ReactNode } from "react";
import { createRoot } from "react-dom/client";
import type { ReviewController } from "../../interface/review/reviewController";
import { ReviewWorkspace } from "../../interface/review/ReviewWorkspace";
import { useSidebarFrame } from "../../interface/review/useSidebarFrame";
import { startTheme } from "../../interface/ui/theme";
import "../../interface/assets/style.css";

/** `extras`: what the window adds to the workspace's bars. */
export function mountWorkspace(controller: ReviewController, extras: { toolbarExtra?: ReactNode; commentButtonExtra?: ReactNode } = {}): void {
  function Page() {
    const sidebar = useSidebarFrame();
    return (
      <main className="workspace">
        <ReviewWorkspace controller={controller} sidebar={sidebar} {...extras} />
      </main>
    );
  }
  startTheme();
  createRoot(document.getElementById("root")!).render(<Page />);
}
