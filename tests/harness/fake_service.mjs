// Starts korvel-fake-service (tests/fakes) on a free 127.0.0.1 port and talks
// to it: scripted replies in, the request log out. It ends with its stdin.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { buildDir, tempHome } from "./harness.mjs";

/** With `tls` ({cert, key}: PEM files) it answers https. */
export async function startFakeService({ tls } = {}) {
  const args = tls ? ["--tls", tls.cert, tls.key] : [];
  const child = spawn(join(buildDir, "korvel-fake-service"), args, { stdio: ["pipe", "pipe", "inherit"] });
  const pending = [];
  const first = new Promise((resolve) => pending.push(resolve));
  createInterface({ input: child.stdout }).on("line", (text) => pending.shift()?.(JSON.parse(text)));
  const { port } = await first;
  const ask = (value) => {
    const answer = new Promise((resolve) => pending.push(resolve));
    child.stdin.write(JSON.stringify(value) + "\n");
    return answer;
  };
  return {
    url: `${tls ? "https" : "http"}://127.0.0.1:${port}`,
    /**
     * Queues a reply: {status, body | text | file, contentType, delayMs, stallMs, chunked, times,
     * declaredLength, sizeChange, flipAt, pieceBytes, pieceDelayMs, headers, bodyContains, hold}.
     * A reply with `hold: name` waits until release(name).
     */
    script: (method, target, reply = {}) => ask({ script: { method, target, ...reply } }),
    release: (name) => ask({ release: name }),
    log: async () => (await ask({ log: true })).log,
    /** The document service: {config}, {fault} or {state: true} (tests/fakes/document_service.h). */
    documents: (control) => ask({ documents: control }),
    /** The product service's announcements, ratings and feedback: {config} or {state: true} (tests/fakes/product_service.h). */
    product: (control) => ask({ product: control }),
    close: () => new Promise((resolve) => (child.on("exit", resolve), child.stdin.end())),
  };
}

/**
 * Scripts the account "ada@example.com": the password sign-in, and the refresh
 * with which a restart finds the stored sign-in, and the account read.
 */
export async function scriptSignedInAccount(fake) {
  await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
    body: { access_token: "tok-e2e", refresh_token: "ref-e2e", expires_in: 3600, user: { id: "u-ada", email: "ada@example.com" } },
  });
  await fake.script("POST", "/auth/auth/v1/token?grant_type=refresh_token", {
    body: { access_token: "tok-e2e-2", refresh_token: "ref-e2e-2", expires_in: 3600, user: { id: "u-ada", email: "ada@example.com" } },
    times: 0,
  });
  await fake.script("GET", "/v1/me", { body: { email: "ada@example.com", account_type: "personal" }, times: 0 });
}

/** A deployment file whose services are the fake (or any addresses given). */
export function deploymentFile({ product, auth, search, hub, telemetry, extra = {}, key = "pk-harness-0123456789" }) {
  const file = join(tempHome().HOME, "deployment.json");
  writeFileSync(
    file,
    JSON.stringify({
      product_service_url: product,
      auth_service_url: auth,
      auth_publishable_key: key,
      telemetry_app_id: "6E1B7D2A-4C1F-4F8E-9B0A-5D3C2E1F0A9B",
      account_portal_url: "https://korvel.app/portal",
      ...(search ? { search_api_url: search } : {}),
      ...(hub ? { model_hub_url: hub } : {}),
      ...(telemetry ? { telemetry_ingest_url: telemetry } : {}),
      ...extra,
    }),
  );
  return file;
}

/**
 * A test certificate authority and a certificate it signs for `host`, made with
 * openssl in a new folder: {ca, cert, key}.
 */
export function testCertificates(host) {
  const dir = mkdtempSync(join(tmpdir(), "korvel-tls-"));
  const run = (args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Korvel test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
  run(["req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", `/CN=${host}`]);
  writeFileSync(join(dir, "server.ext"), `subjectAltName=DNS:${host}\n`);
  run(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
    "server.pem", "-days", "2", "-extfile", "server.ext"]);
  return { ca: join(dir, "ca.pem"), cert: join(dir, "server.pem"), key: join(dir, "server.key") };
}

/** An envelope's lines taken apart: {header, items: [{header, payload}]}, payloads parsed as JSON. */
export function splitEnvelope(text) {
  const lines = text.split("\n");
  const header = JSON.parse(lines[0]);
  const items = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    if (lines[i] === "") break;
    items.push({ header: JSON.parse(lines[i]), payload: JSON.parse(lines[i + 1]) });
  }
  return { header, items };
}
