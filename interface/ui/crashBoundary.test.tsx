import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CrashBoundary, PanelBoundary, type RecoveredWork } from "./CrashBoundary";
import { setErrorSink, type ErrorReport } from "./errorReports";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const cleanups: (() => void)[] = [];
afterEach(() => cleanups.splice(0).reverse().forEach((cleanup) => cleanup()));

let failing = true;
function View() {
  if (failing) throw new Error("the view broke");
  return <p>the view</p>;
}

function mount(element: React.ReactNode) {
  const reports: ErrorReport[] = [];
  cleanups.push(setErrorSink((report) => reports.push(report)));
  // React logs what a boundary caught; the reports above are what counts here.
  const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
  cleanups.push(() => quiet.mockRestore());
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  cleanups.push(() => (act(() => root.unmount()), host.remove()));
  act(() => root.render(element));
  const button = (label: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === label);
  return { host, reports, button };
}

const flush = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));

describe("the window's crash screen", () => {
  it("shows the snapshot's texts, reports the failure as handled and lists the drafts read-only", () => {
    failing = true;
    const recovered = (): RecoveredWork => ({ save: async () => true, drafts: ["Make it shorter", "Thanks!\nSee above."] });
    const { host, reports, button } = mount(
      <CrashBoundary recovered={recovered}>
        <View />
      </CrashBoundary>,
    );
    expect(host.querySelector("h1")?.textContent).toBe("Something went wrong");
    expect(host.textContent).toContain("The last consistent document snapshot remains available below. Any newer keystrokes may not be included.");
    expect(host.querySelector('[role="alertdialog"]')?.getAttribute("aria-modal")).toBe("true");
    expect(reports.map((report) => [report.flow, report.handled, (report.error as Error).message])).toEqual([["react", true, "the view broke"]]);
    const drafts = [...host.querySelectorAll("textarea")].map((area) => [host.querySelector(`label[for="${area.id}"]`)?.textContent, area.value, area.readOnly]);
    expect(drafts).toEqual([
      ["Unsent draft 1", "Make it shorter", true],
      ["Unsent draft 2", "Thanks!\nSee above.", true],
    ]);
    expect(button("Save recovered copy")).toBeDefined();
    expect(button("Reload")).toBeDefined();
    expect(button("Try panel again")).toBeUndefined();
  });

  it("offers no copy without a snapshot to save, and shows a failed save while keeping the offer", async () => {
    failing = true;
    const bare = mount(
      <CrashBoundary recovered={() => ({ drafts: [] })}>
        <View />
      </CrashBoundary>,
    );
    expect(bare.button("Save recovered copy")).toBeUndefined();
    expect(bare.host.querySelector(".crash-drafts")).toBeNull();

    const save = vi.fn().mockRejectedValueOnce({ code: "io", message: "The disk is full." }).mockResolvedValueOnce(true);
    const { host, button } = mount(
      <CrashBoundary recovered={() => ({ save, drafts: [] })}>
        <View />
      </CrashBoundary>,
    );
    act(() => button("Save recovered copy")!.click());
    await flush();
    expect(host.querySelector(".panel-failed-error")?.textContent).toBe("Couldn't save the recovered copy: The disk is full.");
    expect(button("Save recovered copy")!.disabled).toBe(false);
    act(() => button("Save recovered copy")!.click());
    await flush();
    expect(save).toHaveBeenCalledTimes(2);
    expect(host.querySelector(".panel-failed-error")).toBeNull();
  });

  it("falls back to a fixed screen when the crash screen itself fails, without failing again", () => {
    failing = true;
    let reads = 0;
    const { host, reports, button } = mount(
      <CrashBoundary
        recovered={() => {
          reads++;
          throw new Error("the snapshot is unreadable");
        }}
      >
        <View />
      </CrashBoundary>,
    );
    expect(host.textContent).toContain("Something went wrong");
    expect(button("Reload")).toBeDefined();
    expect(button("Save recovered copy")).toBeUndefined();
    expect(reports.map((report) => (report.error as Error).message).sort()).toEqual(["the snapshot is unreadable", "the view broke"]);
    // React may render the screen again once before it gives up on it; never more.
    expect(reads).toBeLessThan(5);
  });
});

describe("a failed panel", () => {
  it("keeps to its panel, offers the copy and renders the panel again on request", () => {
    failing = true;
    const { host, reports, button } = mount(
      <div>
        <p>the document</p>
        <PanelBoundary recovered={() => ({ save: async () => true, drafts: ["not listed here"] })}>
          <View />
        </PanelBoundary>
      </div>,
    );
    expect(host.textContent).toContain("the document");
    expect(host.textContent).toContain("This panel could not render. Your document remains open.");
    expect(host.textContent).not.toContain("Something went wrong");
    expect(host.querySelector("textarea")).toBeNull();
    expect(button("Save recovered copy")).toBeDefined();
    expect(reports).toHaveLength(1);
    failing = false;
    act(() => button("Try panel again")!.click());
    expect(host.textContent).toContain("the view");
    expect(host.textContent).not.toContain("could not render");
  });
});
