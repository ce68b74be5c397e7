// Every dialog of the page is marked aria-modal while it is up; menu items and
// shortcuts that would open another surface wait until none is.

export function pageModalOpen(root: ParentNode | null = typeof document === "undefined" ? null : document): boolean {
  return root?.querySelector('[aria-modal="true"]') != null;
}

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), summary, [tabindex]:not([tabindex='-1'])";

/** A dialog's Tab handler: the focus goes round inside `dialog` while it is open. */
export function keepTabInside(event: { key: string; shiftKey: boolean; preventDefault(): void }, dialog: HTMLElement | null): void {
  if (event.key !== "Tab" || !dialog) return;
  const focusable = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (focusable.length === 0) return;
  const first = focusable[0]!;
  const last = focusable[focusable.length - 1]!;
  const active = document.activeElement;
  if (event.shiftKey && (active === first || active === dialog)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}
