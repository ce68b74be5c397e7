// Where the page's failures go. Crash reporting takes this place once the
// window has it; until then a report goes to the page's console.

export interface ErrorReport {
  error: unknown;
  /** The flow the failure happened in, such as "render". */
  flow: string;
  /** Whether the page caught it and carried on (assumed when left out). */
  handled?: boolean;
  /** False when an unauthorized or forbidden answer is itself the fault worth reporting. */
  treatAuthzAsExpected?: boolean;
}

let sink: (report: ErrorReport) => void = (report) => console.error(`Korvel: ${report.flow} failed`, report.error);

export function reportError(error: unknown, context: Omit<ErrorReport, "error">): void {
  try {
    sink({ ...context, error });
  } catch {
    // A failing report must not become a second failure.
  }
}

/** Replaces the sink; answers a function that puts the previous one back. */
export function setErrorSink(next: (report: ErrorReport) => void): () => void {
  const previous = sink;
  sink = next;
  return () => void (sink = previous);
}
