import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, scriptSignedInAccount, startFakeService } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";

const QUERY = "/v1/announcements?app_version=0.1.6&platform=windows";
const item = (id, published) => ({
  id,
  kind: "server_feature",
  revision: 1,
  published_at: published,
  title: "Comments on tables",
  summary: "Comment on a whole table.",
  how_to_try: ["Select a table"],
  learn_more_url: `https://korvel.app/docs/${id}`,
  auto_present: true,
});

const NO_CONSENT = { original_sentence: false, rewritten_sentence: false, conversation: false };
const NEW_RATING = {
  proposal_id: "0f8fad5b-d9cb-469f-a165-70867728950e",
  generation_id: "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  generation_receipt: "rcpt.v1",
  attachment_consent: NO_CONSENT,
  proposal_revision: 1,
  base_revision: 0,
  submission_id: "16fd2706-8baf-433b-82eb-8c7fada847da",
  score: 4,
  outcome: "pending",
};

// The account key of an e-mail: FNV-1a 128 of its trimmed, A-Z-lower-cased bytes.
function accountKey(email) {
  let hash = 0x6c62272e07bb014262b821756295c58dn;
  const prime = (1n << 88n) + 0x13bn;
  for (const byte of Buffer.from(email.trim().replace(/[A-Z]/g, (c) => c.toLowerCase()))) {
    hash = ((hash ^ BigInt(byte)) * prime) & ((1n << 128n) - 1n);
  }
  return hash.toString(16).padStart(32, "0");
}

test("signed out: nothing is fetched, marked, rated or sent", async () => {
  const fake = await startFakeService();
  try {
    const harness = startHarness({
      args: ["--deployment", deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }), "--secrets", "memory"],
    });
    assert.deepEqual((await harness.call("announcements_fetch")).ok, {
      account: null,
      source: "signedOut",
      items: [],
      fetchedAt: null,
      failure: null,
    });
    const signIn = { code: "unauthorized", message: "Sign in to use AI" };
    assert.deepEqual((await harness.call("announcements_mark", { account: "1", ids: ["tables"], status: "seen" })).err, signIn);
    const rating = NEW_RATING;
    assert.deepEqual((await harness.call("submit_edit_rating", { rating, account: accountKey("ada@example.com") })).err, signIn);
    const feedback = { title: "T", body: "B", kind: "Bug", submissionId: rating.submission_id };
    assert.deepEqual((await harness.call("send_feedback", feedback)).err, { code: "parse", message: "Unknown feedback type: Bug" });
    assert.deepEqual(await fake.log(), []);
    await harness.close();
  } finally {
    await fake.close();
  }
});

test("an account's items are fetched, marked, kept through an outage and a restart, and forgotten at sign-out", async () => {
  const fake = await startFakeService();
  try {
    await scriptSignedInAccount(fake);
    await fake.product({
      config: { announcements: { "u-ada": [item("tables", "2026-03-01T10:00:00Z"), item("blanks", "2026-02-01T10:00:00Z")] } },
    });
    const home = tempHome();
    const vault = ["--secrets", `file:${join(home.HOME, "vault.json")}`];
    const online = deploymentFile({ product: fake.url, auth: `${fake.url}/auth` });
    let harness = startHarness({ args: ["--deployment", online, ...vault], env: home });
    assert.equal((await harness.call("auth_sign_in", { email: "ada@example.com", password: "pw" })).ok.authenticated, true);

    const first = (await harness.call("announcements_fetch")).ok;
    assert.equal(first.source, "network");
    assert.deepEqual(
      first.items.map((i) => [i.id, i.learnMoreUrl, i.seenAt]),
      [
        ["tables", "https://korvel.app/docs/tables", null],
        ["blanks", "https://korvel.app/docs/blanks", null],
      ],
    );
    assert.equal((await harness.call("announcements_mark", { account: first.account, ids: ["tables", "blanks"], status: "seen" })).ok, null);
    assert.equal((await harness.call("announcements_mark", { account: first.account, ids: ["tables"], status: "dismissed" })).ok, null);
    const posts = (await fake.log()).filter((r) => r.method === "POST" && r.target === "/v1/announcements/status");
    assert.deepEqual(
      posts.map((r) => JSON.parse(r.body)),
      [
        { app_version: "0.1.6", updates: [{ id: "tables", status: "seen" }, { id: "blanks", status: "seen" }] },
        { app_version: "0.1.6", updates: [{ id: "tables", status: "dismissed" }] },
      ],
    );
    const marked = (await harness.call("announcements_fetch")).ok;
    assert.equal(marked.items[0].dismissedAt !== null && marked.items[0].autoPresent === false, true);
    assert.equal(typeof marked.items[1].seenAt, "string");
    await harness.close();

    // The product service is gone; the sign-in still renews through the auth service.
    const folder = join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "announcements");
    const file = join(folder, `${createHash("sha256").update("u-ada").digest("hex")}.json`);
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(readFileSync(file, "utf8").includes("u-ada"), false);
    const offline = deploymentFile({ product: "http://127.0.0.1:9", auth: `${fake.url}/auth` });
    harness = startHarness({ args: ["--deployment", offline, ...vault], env: home });
    const cached = (await harness.call("announcements_fetch")).ok;
    assert.equal(cached.source, "cache");
    assert.equal(cached.failure, "http");
    assert.equal(cached.fetchedAt, marked.fetchedAt);
    assert.deepEqual(cached.items, marked.items);
    assert.equal((await fake.log()).filter((r) => r.target === QUERY).length, 2);

    assert.equal((await harness.call("auth_sign_out")).ok, null);
    assert.equal(existsSync(file), false);
    assert.equal((await harness.call("announcements_fetch")).ok.source, "signedOut");
    await harness.close();
  } finally {
    await fake.close();
  }
});

test("a rating is saved, its outcome update builds on the revision, and feedback is posted", async () => {
  const fake = await startFakeService();
  try {
    await scriptSignedInAccount(fake);
    await fake.product({ config: {} });
    const harness = startHarness({
      args: ["--deployment", deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }), "--secrets", "memory"],
    });
    await harness.call("auth_sign_in", { email: "ada@example.com", password: "pw" });
    const account = accountKey("ada@example.com");
    const rating = {
      ...NEW_RATING,
      attachment_consent: { ...NO_CONSENT, rewritten_sentence: true },
      attachments: { rewritten_sentence: "The report is short." },
      score: 5,
      feedback: "Clear",
    };
    const saved = (await harness.call("submit_edit_rating", { rating, account })).ok;
    assert.equal(saved.status, "saved");
    assert.deepEqual(
      [saved.rating.revision, saved.rating.score, saved.rating.has_feedback, saved.rating.attachments.rewritten_sentence],
      [1, 5, true, true],
    );
    const update = {
      proposal_id: rating.proposal_id,
      generation_id: rating.generation_id,
      attachment_consent: NO_CONSENT,
      update_kind: "outcome",
      proposal_revision: 1,
      base_revision: saved.rating.revision,
      submission_id: "16fd2706-8baf-433b-82eb-8c7fada847db",
      outcome: "accepted",
    };
    const updated = (await harness.call("submit_edit_rating", { rating: update, account })).ok;
    assert.deepEqual([updated.status, updated.rating.revision, updated.rating.outcome], ["saved", 2, "accepted"]);
    const sent = (await fake.log()).filter((r) => r.target === "/v1/edit-ratings").map((r) => r.body);
    // The body's members, nested ones too, in byte order of their names.
    const sorted = (v) =>
      Array.isArray(v) ? v.map(sorted) : v && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
    assert.equal(sent[1], JSON.stringify(sorted({ ...update, app_version: "0.1.6", platform: "windows" })));

    const message = { title: "Tables", body: "Please add them.", kind: "feature", submissionId: rating.submission_id };
    assert.equal((await harness.call("send_feedback", message)).ok, null);
    assert.deepEqual((await fake.product({ state: true })).state.feedback, [
      { app_version: "0.1.6", body: "Please add them.", platform: "windows", submission_id: rating.submission_id, title: "Tables", type: "feature" },
    ]);
    await harness.close();
  } finally {
    await fake.close();
  }
});
