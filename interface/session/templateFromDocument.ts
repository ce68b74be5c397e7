import { StateStore } from "../ui/stateStore";
import type { TemplateFilePlan, TemplateMode, TemplatePlan, TransitionOutcome } from "./templateTransitions";

// The "Template from this document" / "another document" dialog's state: the
// plan read, the variant chosen, the error to show and whether a step runs.
// The session controller reads the documents and opens the template.

export interface TemplateFlowState {
  plan: TemplatePlan;
  mode: TemplateMode;
  error: string | null;
  busy: boolean;
}

export interface TemplateFlowPort {
  planTemplateFromDocument(): TemplatePlan | null;
  planTemplateFromFile(where: "banner" | "dialog"): Promise<TemplateFilePlan>;
  createTemplateFromDocument(plan: TemplatePlan, variant: TemplateMode): Promise<TransitionOutcome>;
}

export const NOTHING_OPEN = "Open or start a document first.";
export const ALREADY_A_TEMPLATE = "This is already a template. Export template shares it, and Save keeps the editing session.";

/** Why "Template from this document…" is off for the window as it is, or null when it is on. */
export function thisDocumentRefusal(view: { welcome: boolean; templateKind: string | null }): string | null {
  if (view.welcome) return NOTHING_OPEN;
  return view.templateKind === "authoring" ? ALREADY_A_TEMPLATE : null;
}

/** What a refused creation tells the user; nothing when they cancelled it themselves. */
export function outcomeError(outcome: Extract<TransitionOutcome, { ok: false }>, plan: TemplatePlan): string | null {
  switch (outcome.reason) {
    case "cancelled":
      return null;
    case "stale":
      return plan.from === "document"
        ? "The document changed after it was read, so this template no longer matches it. Start again to read it again."
        : "The window changed while the file was read. Choose the file again.";
    case "busy":
      return "Korvel is busy with another document. Try again when it is done.";
    case "checkpoint":
      return "Korvel couldn't save a recovery checkpoint, so nothing was replaced.";
    case "invalid":
      return outcome.message ?? "The template couldn't be opened.";
  }
}

export class TemplateFromDocumentFlow extends StateStore<TemplateFlowState | null> {
  constructor(private readonly port: TemplateFlowPort) {
    super(null);
  }

  private show(plan: TemplatePlan, mode: TemplateMode = "guidance"): void {
    this.publish({ plan, mode, error: null, busy: false });
  }

  private patch(state: TemplateFlowState, fields: Partial<TemplateFlowState>): void {
    if (this.state === state) this.publish({ ...state, ...fields });
  }

  fromThisDocument(): void {
    const plan = this.port.planTemplateFromDocument();
    if (plan) this.show(plan);
  }

  /** A refusal here is the banner's: no dialog is up yet to show it. */
  async fromAnotherDocument(): Promise<void> {
    const answer = await this.port.planTemplateFromFile("banner");
    if (answer?.ok) this.show(answer.plan);
  }

  setMode(mode: TemplateMode): void {
    if (this.state && !this.state.busy) this.publish({ ...this.state, mode });
  }

  /** "Start again" reads the open document again; "Choose another file…" asks for another file. */
  async startAgain(): Promise<void> {
    const state = this.state;
    if (!state || state.busy) return;
    if (state.plan.from === "document") {
      const plan = this.port.planTemplateFromDocument();
      if (plan) this.show(plan, state.mode);
      else this.patch(state, { error: NOTHING_OPEN });
      return;
    }
    const waiting = { ...state, busy: true };
    this.publish(waiting);
    const answer = await this.port.planTemplateFromFile("dialog");
    if (this.state !== waiting) return;
    if (answer === null) this.patch(waiting, { busy: false });
    else if (!answer.ok) this.patch(waiting, { busy: false, error: answer.message });
    else this.show(answer.plan, state.mode);
  }

  async create(): Promise<void> {
    const state = this.state;
    if (!state || state.busy) return;
    const waiting = { ...state, busy: true, error: null };
    this.publish(waiting);
    const outcome = await this.port.createTemplateFromDocument(state.plan, state.mode);
    if (this.state !== waiting) return;
    if (outcome.ok) this.publish(null);
    else this.patch(waiting, { busy: false, error: outcomeError(outcome, state.plan) });
  }

  cancel(): void {
    this.publish(null);
  }
}

const flows = new WeakMap<TemplateFlowPort, TemplateFromDocumentFlow>();

/** The window's one flow for its session controller. */
export function templateFlowOf(port: TemplateFlowPort): TemplateFromDocumentFlow {
  let flow = flows.get(port);
  if (!flow) flows.set(port, (flow = new TemplateFromDocumentFlow(port)));
  return flow;
}
