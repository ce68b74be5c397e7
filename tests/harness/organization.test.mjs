import assert from "node:assert/strict";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness } from "./harness.mjs";

const ADA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const member = (user_id, extra = {}) => ({
  user_id,
  email: `${user_id.slice(0, 4)}@example.com`,
  role: "member",
  status: "pending",
  created_at: "2026-01-02T03:04:05Z",
  ...extra,
});

/** A harness signed in as an organization admin against a fresh fake. */
async function signedIn(run) {
  const fake = await startFakeService();
  const deployment = deploymentFile({ product: fake.url, auth: `${fake.url}/auth` });
  const harness = startHarness({ args: ["--deployment", deployment, "--secrets", "memory"] });
  try {
    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
      body: { access_token: "tok-a", refresh_token: "ref-a", expires_in: 3600, user: { id: "admin-1" } },
    });
    assert.equal((await harness.call("auth_sign_in", { email: "a@example.com", password: "pw" })).ok.authenticated, true);
    await run(harness, fake, async () => (await fake.log()).slice(1));
  } finally {
    await harness.close();
    await fake.close();
  }
}

test("the summary and the member list are read as records and sent with the token", async () => {
  await signedIn(async (harness, fake, requests) => {
    await fake.script("GET", "/v1/organization", {
      body: { organization: { id: "o1", name: "Harrow", plan: "team" }, seats: 4 },
    });
    await fake.script("GET", "/v1/organization/members", {
      body: { members: [member(ADA), member("B", { role: "owner", status: "active", extra: true })] },
    });
    assert.deepEqual((await harness.call("get_organization")).ok, {
      organization: { id: "o1", name: "Harrow", status: null },
    });
    assert.deepEqual((await harness.call("get_organization_members")).ok, {
      members: [member(ADA), member("B", { role: "owner", status: "active" })],
    });
    const sent = await requests();
    assert.deepEqual(sent.map((r) => [r.method, r.target, r.headers.authorization]), [
      ["GET", "/v1/organization", "Bearer tok-a"],
      ["GET", "/v1/organization/members", "Bearer tok-a"],
    ]);
  });
});

test("unreadable replies fail whole, with what they were", async () => {
  await signedIn(async (harness, fake) => {
    await fake.script("GET", "/v1/organization", { body: { organization: null } });
    await fake.script("GET", "/v1/organization/members", { body: { members: [member(ADA), { ...member(ADA), created_at: undefined }] } });
    await fake.script("GET", "/v1/organization/members", { body: { members: [] } });
    const organization = (await harness.call("get_organization")).err;
    assert.equal(organization.code, "parse");
    assert.match(organization.message, /^Invalid organization response: organization: /);
    assert.deepEqual((await harness.call("get_organization_members")).err, {
      code: "parse",
      message: "Invalid organization members response: members[1]: missing field `created_at`",
    });
    assert.deepEqual((await harness.call("get_organization_members")).ok, { members: [] });
  });
});

test("member actions and role changes: the request sent, the reply passed on unchanged", async () => {
  await signedIn(async (harness, fake, requests) => {
    const braced = `{${ADA.toUpperCase()}}`;
    const urn = `urn:uuid:${ADA}`;
    const path = "/v1/organization/members/";
    await fake.script("POST", `${path}%7B${ADA.toUpperCase()}%7D/approve`, { body: { ok: true, member: { status: "active" } } });
    await fake.script("POST", `${path}${ADA}/deactivate`, { body: [1, "two"] });
    await fake.script("PATCH", `${path}urn%3Auuid%3A${ADA}`, { body: { role: "admin" } });
    await fake.script("POST", `${path}${ADA}/deny`, { status: 403, body: { error: { message: "Only admins can do that" } } });
    await fake.script("PATCH", `${path}${ADA}`, { status: 504, body: { message: "upstream timed out" } });

    assert.deepEqual((await harness.call("organization_member_action", { userId: braced, action: "approve" })).ok, {
      ok: true,
      member: { status: "active" },
    });
    assert.deepEqual((await harness.call("organization_member_action", { userId: ADA, action: "deactivate" })).ok, [1, "two"]);
    assert.deepEqual((await harness.call("organization_member_role", { userId: urn, role: "admin" })).ok, { role: "admin" });
    assert.deepEqual((await harness.call("organization_member_action", { userId: ADA, action: "deny" })).err, {
      code: "forbidden",
      message: "Only admins can do that",
    });
    // A write whose outcome is unknown says so.
    assert.deepEqual((await harness.call("organization_member_role", { userId: ADA, role: "member" })).err, {
      code: "timeout",
      message: "The account change may have reached the service and its outcome may still be reconciling. Refresh before trying again.",
    });
    const sent = await requests();
    assert.deepEqual(sent.map((r) => [r.method, r.target, r.body]), [
      ["POST", `${path}%7B${ADA.toUpperCase()}%7D/approve`, "{}"],
      ["POST", `${path}${ADA}/deactivate`, "{}"],
      ["PATCH", `${path}urn%3Auuid%3A${ADA}`, '{"role":"admin"}'],
      ["POST", `${path}${ADA}/deny`, "{}"],
      ["PATCH", `${path}${ADA}`, '{"role":"member"}'],
    ]);
    assert.equal(sent[0].headers.authorization, "Bearer tok-a");
  });
});

test("bad member ids, actions and roles are refused before anything is sent", async () => {
  await signedIn(async (harness, _fake, requests) => {
    const refused = [
      ["organization_member_action", { userId: ADA, action: "Approve" }, "Unknown organization member action"],
      ["organization_member_action", { userId: ADA, action: "remove" }, "Unknown organization member action"],
      ["organization_member_role", { userId: ADA, role: "owner" }, "Organization role must be member or admin"],
      ["organization_member_role", { userId: ADA, role: "Admin" }, "Organization role must be member or admin"],
      // The id is checked first.
      ["organization_member_action", { userId: `${ADA}/x`, action: "Approve" }, "Organization member id was not a valid UUID"],
      ["organization_member_role", { userId: "../../me", role: "admin" }, "Organization member id was not a valid UUID"],
    ];
    for (const [cmd, args, message] of refused)
      assert.deepEqual((await harness.call(cmd, args)).err, { code: "parse", message }, `${cmd} ${JSON.stringify(args)}`);
    assert.match((await harness.call("organization_member_role", { userId: ADA })).err, /missing required key role/);
    assert.deepEqual(await requests(), []);
  });
});
