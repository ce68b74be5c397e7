// Every dialog of the page is marked aria-modal while it is up; menu items and
// shortcuts that would open another surface wait until none is.

export function pageModalOpen(root: ParentNode | null = typeof document === "undefined" ? null : document): boolean {
  return root?.querySelector('[aria-modal="true"]') != null;
}

