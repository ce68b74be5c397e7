// LibreOffice conversions for the Office tests. LibreOffice sometimes aborts by
// itself on a loaded machine; that is not our export's fault, so a conversion
// that ends by a signal is tried once more with a fresh profile. A file that
// crashes it a second time is a finding: the conversion then fails naming it.
import { execFile } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";

const execFileAsync = promisify(execFile);

// Its launcher reports a crash of the office process as exit status 128 + the
// signal; a signal on the launcher itself comes as the error's signal. A kill
// by our own timeout is not a crash.
export function endedBySignal(error) {
  if (error?.killed) return false;
  if (error?.signal) return true;
  return Number.isInteger(error?.code) && error.code > 128 && error.code <= 128 + 64;
}

const describeEnd = (error) => (error.signal ? `signal ${error.signal}` : `exit status ${error.code}, signal ${error.code - 128}`);

// run(profileDir, files) converts the files with that profile. The files are
// converted in one call; after a crash each is tried on its own with a fresh
// profile, so a second crash names the file that caused it.
export async function convertRetryingCrash({ run, freshProfile, files }) {
  try {
    return void (await run(freshProfile(), files));
  } catch (error) {
    if (!endedBySignal(error)) throw error;
    console.warn(`LibreOffice crashed (${describeEnd(error)}) converting ${files.join(", ")}; trying once more with a fresh profile`);
  }
  const results = await Promise.allSettled(files.map((file) => run(freshProfile(), [file])));
  const other = results.find((r) => r.status === "rejected" && !endedBySignal(r.reason));
  if (other) throw other.reason;
  const crashed = files.filter((_, i) => results[i].status === "rejected");
  if (crashed.length > 0) {
    const last = results.find((r) => r.status === "rejected").reason;
    throw new Error(`LibreOffice crashed twice converting ${crashed.join(", ")} (${describeEnd(last)}): ${String(last.stderr ?? "").trim()}`, { cause: last });
  }
}

// soffice in `cwd`, each call with a new profile folder under `work`.
export function soffice({ work, cwd = work, args, files, timeout = 180_000 }) {
  return convertRetryingCrash({
    files,
    freshProfile: () => mkdtempSync(join(work, "profile-")),
    run: (profile, names) =>
      execFileAsync("soffice", [`-env:UserInstallation=file://${profile}`, "--headless", "--norestore", ...args, ...names], { cwd, timeout }),
  });
}
