import { useEffect, useRef, type ReactNode } from "react";
import { useDismissLayer } from "./dismissStack";
import { keepTabInside, useReturnFocus } from "./focusTrap";

// A dialog above the window on the page's one dismiss stack: Escape or a press
// outside acts as its cancel, Tab stays inside, the primary button takes the focus.

export function Modal({ title, role = "dialog", className, onDismiss, children }: {
  title: string;
  role?: "dialog" | "alertdialog";
  className?: string;
  onDismiss?: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useDismissLayer(onDismiss !== undefined, ref, () => onDismiss?.());
  useReturnFocus(true);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>(".button.primary:not(:disabled)")?.focus();
  }, []);
  return (
    <div className="modal-scrim">
      <div ref={ref} className={className ? `modal ${className}` : "modal"} role={role} aria-modal="true" aria-label={title} tabIndex={-1} onKeyDown={keepTabInside}>
        <h2 className="modal-title">{title}</h2>
        {children}
      </div>
    </div>
  );
}
