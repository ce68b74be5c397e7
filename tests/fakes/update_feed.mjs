// Test material of the update flow, made at test time: a throwaway certificate
// authority with a loopback server certificate (openssl), a minisign key pair
// (Debian's minisign), packages signed with it, the feed record that offers
// one, and a fake installer that records its environment and exits.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const run = (command, args, cwd) => execFileSync(command, args, { cwd, stdio: ["ignore", "ignore", "pipe"] });

export function makeUpdateMaterial(dir = mkdtempSync(join(tmpdir(), "korvel-update-"))) {
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Korvel test CA"], dir);
  run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], dir);
  writeFileSync(join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  run("openssl", ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"], dir);
  run("minisign", ["-G", "-W", "-p", "release.pub", "-s", "release.key"], dir);
  return {
    dir,
    ca: join(dir, "ca.pem"),
    cert: join(dir, "server.pem"),
    key: join(dir, "server.key"),
    /** The updater section's pubkey: the public-key file, base64. */
    pubkey: readFileSync(join(dir, "release.pub")).toString("base64"),
    /** Writes `bytes` as a package and answers its signature (base64 of the signature file). */
    sign(name, bytes, version = "0.2.0") {
      const file = join(dir, name);
      writeFileSync(file, bytes);
      run("minisign", ["-S", "-s", "release.key", "-m", file, "-x", `${file}.minisig`,
        "-t", `timestamp:1\tfile:${name}\tversion:${version}`], dir);
      return { file, signature: readFileSync(`${file}.minisig`).toString("base64") };
    },
  };
}

/** The feed's record offering `version` for this machine's key. */
export function releaseRecord({ version = "0.2.0", url, signature, notes = "Faster saving." }) {
  return { version, notes, pub_date: "2026-12-01T09:00:00Z", platforms: { "linux-x86_64": { url, signature } } };
}

/**
 * A release package that is a fake installer: it writes its environment's
 * update keys to `record` and exits.
 */
export function fakeInstallerBytes(record) {
  return [
    "#!/bin/sh",
    `printf '%s\\n' "version=$KORVEL_UPDATE_VERSION" "pid=$KORVEL_UPDATE_PID" "executable=$KORVEL_UPDATE_EXECUTABLE" "cwd=$(pwd)" > '${record}.tmp'`,
    `mv '${record}.tmp' '${record}'`,
    "",
  ].join("\n");
}

export function writeExecutable(file, text) {
  writeFileSync(file, text);
  chmodSync(file, 0o755);
}
