// A module worker started through a blob wrapper that imports the worker
// script by its absolute address. A worker loaded straight from the app scheme
// would run under no content-security policy at all; the wrapper's worker
// inherits the page's.

export interface ModuleWorker {
  readonly worker: Worker;
  /** Ends the worker and lets its wrapper go. */
  stop(): void;
}

export function startModuleWorker(script: string, name: string): ModuleWorker {
  const address = new URL(script, window.location.href).href;
  const wrapper = URL.createObjectURL(new Blob([`import ${JSON.stringify(address)};\n`], { type: "text/javascript" }));
  const worker = new Worker(wrapper, { type: "module", name });
  return {
    worker,
    stop: () => {
      worker.terminate();
      URL.revokeObjectURL(wrapper);
    },
  };
}
