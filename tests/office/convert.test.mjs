// The retry of a LibreOffice conversion that crashed, with a fake converter.
import { describe, it, mock } from "node:test";
import assert from "node:assert/strict";
import { convertRetryingCrash, endedBySignal } from "./convert.mjs";

const failure = (fields) => Object.assign(new Error("Command failed"), { killed: false, signal: null, stderr: "", ...fields });
const aborted = () => failure({ code: 134, stderr: "WrappedTargetRuntimeException" });

// A converter that answers from a script: per file name, the outcomes of its
// calls in order ("ok" or an error); a call fails with the first file's failure.
function fakeConverter(script) {
  const calls = [];
  const seen = {};
  const run = async (profile, files) => {
    calls.push({ profile, files });
    const outcomes = files.map((file) => script[file][(seen[file] = (seen[file] ?? -1) + 1)] ?? "ok");
    const error = outcomes.find((o) => o !== "ok");
    if (error) throw error;
  };
  let profiles = 0;
  return { run, calls, freshProfile: () => `/tmp/profile-${++profiles}` };
}

describe("a LibreOffice conversion that crashes", () => {
  it("tells a crash from other failures", () => {
    const cases = [
      [failure({ code: 134 }), true, "abort seen through the launcher"],
      [failure({ code: 139 }), true, "segmentation fault seen through the launcher"],
      [failure({ code: null, signal: "SIGSEGV" }), true, "signal on the launcher"],
      [failure({ code: null, signal: "SIGTERM", killed: true }), false, "our own timeout"],
      [failure({ code: 1 }), false, "an ordinary failure"],
      [failure({ code: 81 }), false, "LibreOffice's restart status"],
      [failure({ code: "ENOENT" }), false, "no soffice"],
    ];
    for (const [error, crash, what] of cases) assert.equal(endedBySignal(error), crash, what);
  });

  it("is tried once more with a fresh profile, each file on its own", async () => {
    const converter = fakeConverter({ "report.docx": [aborted()], "deck.pptx": [] });
    const warn = mock.method(console, "warn", () => {});
    try {
      await convertRetryingCrash({ ...converter, files: ["report.docx", "deck.pptx"] });
    } finally {
      warn.mock.restore();
    }
    assert.deepEqual(converter.calls, [
      { profile: "/tmp/profile-1", files: ["report.docx", "deck.pptx"] },
      { profile: "/tmp/profile-2", files: ["report.docx"] },
      { profile: "/tmp/profile-3", files: ["deck.pptx"] },
    ]);
    assert.match(warn.mock.calls[0].arguments[0], /crashed \(exit status 134, signal 6\) converting report\.docx, deck\.pptx/);
  });

  it("fails naming the file that crashes it a second time", async () => {
    const converter = fakeConverter({ "report.docx": [], "deck.pptx": [aborted(), failure({ code: null, signal: "SIGSEGV", stderr: "boom\n" })] });
    mock.method(console, "warn", () => {});
    try {
      await assert.rejects(convertRetryingCrash({ ...converter, files: ["report.docx", "deck.pptx"] }), {
        message: "LibreOffice crashed twice converting deck.pptx (signal SIGSEGV): boom",
      });
    } finally {
      mock.restoreAll();
    }
    assert.equal(converter.calls.length, 3);
  });

  it("is not tried again when it failed otherwise or succeeded", async () => {
    const ordinary = failure({ code: 1 });
    const failing = fakeConverter({ "a.docx": [ordinary] });
    await assert.rejects(convertRetryingCrash({ ...failing, files: ["a.docx"] }), (error) => error === ordinary);
    assert.equal(failing.calls.length, 1);

    const timedOut = failure({ code: null, signal: "SIGTERM", killed: true });
    const slow = fakeConverter({ "a.docx": [timedOut] });
    await assert.rejects(convertRetryingCrash({ ...slow, files: ["a.docx"] }), (error) => error === timedOut);
    assert.equal(slow.calls.length, 1);

    const fine = fakeConverter({ "a.docx": [] });
    await convertRetryingCrash({ ...fine, files: ["a.docx"] });
    assert.equal(fine.calls.length, 1);
  });

  it("fails with the other error when the second try fails otherwise", async () => {
    const missing = failure({ code: 1, stderr: "source file could not be loaded" });
    const converter = fakeConverter({ "a.docx": [aborted(), missing] });
    mock.method(console, "warn", () => {});
    try {
      await assert.rejects(convertRetryingCrash({ ...converter, files: ["a.docx"] }), (error) => error === missing);
    } finally {
      mock.restoreAll();
    }
  });
});
