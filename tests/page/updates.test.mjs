// The update dialog in the window's page, against update commands kept in the
// page: a ready package on the staging channel, a failed manual check, an
// install the host refuses (the dialog comes back with the failure after
// stepping aside), and the locked restart notice once the update is installed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

/** Answers the update commands; `window.updateAnswers[name]` lists the answers still to give, in order. */
function updateService() {
  const base = window.korvelHost.invoke;
  const offer = { version: "0.2.0", notes: null, date: null };
  window.updateAnswers = {
    update_check: [{ fail: { code: "timeout", message: "The update service did not answer in time." } }],
    update_install: [{ fail: { code: "io", message: "The update could not be installed: disk full" } }, { ok: { phase: "installed", version: "0.2.0" } }],
    update_restart: [{ ok: null }],
  };
  const status = { enabled: true, disabledReason: null, currentVersion: "0.1.6", channel: "staging", exitsToInstall: false, phase: { phase: "ready", generation: 4, offer } };
  window.korvelHost.invoke = async (name, argsJson) => {
    if (!name.startsWith("update_")) return base(name, argsJson);
    window.korvelHostCalls.push({ name, args: JSON.parse(argsJson) });
    if (name === "update_status") return JSON.stringify(status);
    const answer = window.updateAnswers[name]?.shift();
    if (!answer) throw { code: "io", message: `${name} was not expected` };
    if (answer.fail) throw answer.fail;
    return JSON.stringify(answer.ok);
  };
}

test("ready on staging: a failed manual check, a refused install shown again, then the locked restart", async () => {
  const { page, errors } = await harness.newPage({ host: [updateService] });
  const dialog = page.locator(".update-dialog");
  const title = () => dialog.locator(".modal-title").textContent();
  const buttons = () => dialog.locator(".modal-actions button").allTextContents();
  const errorLine = () => dialog.locator(".modal-error").textContent();

  const notice = page.locator(".update-notice");
  await notice.waitFor();
  assert.equal(await notice.textContent(), "Restart to update");
  assert.equal(await notice.getAttribute("title"), "Korvel 0.2.0 is ready to install");

  // The menu item sits between Roadmap and the notices, and starts a manual check.
  await page.getByRole("button", { name: "Account menu" }).click();
  const items = await page.locator('[role="menu"][aria-label="Account menu"] [role="menuitem"]').allTextContents();
  assert.deepEqual(items.slice(-3), ["RoadmapSee what's planned and vote (opens in browser)", "Check for updates…", "Third-party notices"]);
  await page.getByRole("menuitem", { name: "Check for updates…" }).click();
  await dialog.locator(".modal-error").waitFor();
  assert.equal(await title(), "Korvel 0.2.0 is ready to install");
  assert.equal(await errorLine(), "Couldn't get an answer from the update service. You can keep working and try again later. The update service did not answer in time.");
  assert.equal(await dialog.locator(".modal-hint").textContent(), "Checking the staging feed (set at launch for release testing).");
  assert.deepEqual(await buttons(), ["Later", "Restart and update"]);
  await shot(page, "update-check-failed.png");

  // Later closes the dialog and forgets the failure.
  await dialog.getByRole("button", { name: "Later" }).click();
  await dialog.waitFor({ state: "detached" });
  await notice.click();
  assert.equal(await dialog.locator(".modal-error").count(), 0);

  // The install is handed to the document shell; the host refuses it and the dialog returns with why.
  await dialog.getByRole("button", { name: "Restart and update" }).click();
  await page.waitForFunction(() => document.querySelector(".update-dialog .modal-error")?.textContent.includes("disk full"));
  assert.equal(await title(), "Korvel 0.2.0 is ready to install");
  assert.equal(await errorLine(), "The update couldn't be installed. Your document has not changed; the details below say what happened. The update could not be installed: disk full");
  await shot(page, "update-install-refused.png");

  // Installed in place: the restart runs and the dialog locks itself open without buttons.
  await dialog.getByRole("button", { name: "Restart and update" }).click();
  await page.waitForFunction(() => document.querySelector(".update-dialog .modal-title")?.textContent === "Restarting Korvel…");
  assert.equal(
    await dialog.locator(".update-status").textContent(),
    "Korvel 0.2.0 is installed. Korvel is restarting to finish the update. Editing is locked because the restart can’t be called off now.",
  );
  assert.equal(await dialog.locator(".modal-actions").count(), 0);
  assert.equal(await dialog.locator('[aria-busy="true"]').count(), 1);
  await page.keyboard.press("Escape");
  assert.equal(await dialog.count(), 1);
  const calls = await page.evaluate(() => window.korvelHostCalls.filter((c) => c.name.startsWith("update_")).map((c) => c.name + (c.args.generation ?? "")));
  assert.deepEqual(calls, ["update_status", "update_check", "update_install4", "update_install4", "update_restart"]);
  await shot(page, "update-restarting.png");
  assert.deepEqual(errors, []);
});
