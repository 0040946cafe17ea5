// The operator page's history panels in a real browser: Debian's chromium, driven headless by
// puppeteer-core. A simulated morning (07:50 to 09:05, output 1 forced off at 08:30, so that
// slot 2 passes without its run and MISSED_RUN becomes active) writes history.db in a temp state
// directory; then orvante-host --http runs on that directory at 09:06 with a users file. The
// test shows: the trend's range selector changes what is drawn (slot 1's run of output 1 is in
// the 8 hours, not in the last hour), the day's runs stand in their slot and slot 2 is marked
// missed, the alarm is listed and counted in the header, a viewer's Acknowledge gets the host's
// refusal and an operator's acknowledges it, and the audit lists the simulation's force, the
// acknowledgement and a refused force whose value is markup, shown as text. A second host with
// --no-history keeps the 30-minute chart and says that the longer ranges need the history.
// Screenshot: operator-page-history.png (1280x800). Every wait has a deadline; the test has one.
//
// Environment: ORVANTE_HOST (default ../../../build/host/orvante-host), CHROMIUM (default
// /usr/bin/chromium), ORVANTE_SCREENSHOTS (default ./out).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { addUser, hostProgram, launch, shots, startHost, stopHost } from "./host_harness.mjs";

// A refused force's value as a client may choose it: it must reach the page as text.
const MARKUP = '<img src=x onerror="window.pwned=1"><b>bold</b>';

async function getJson(url, route) {
  const r = await fetch(url + route, { signal: AbortSignal.timeout(5000) });
  return r.json();
}

// Signs the tab in with a token, as a person does in the token field.
async function signIn(page, token, who) {
  await page.evaluate((t) => {
    const input = document.getElementById("token");
    input.value = t;
    input.dispatchEvent(new Event("change"));
  }, token);
  await page.waitForFunction((w) => document.querySelector("#signed-in")?.textContent === w, { timeout: 5000 }, who);
}

// The simulated morning and the real host run on the same plant day: not across local midnight.
async function awayFromMidnight() {
  const now = new Date();
  const left = 86_400_000 - ((now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds()) * 1000 + now.getMilliseconds());
  if (left < 90_000) await new Promise((r) => setTimeout(r, left + 2000));
}

test("the history panels in chromium", { timeout: 240_000 }, async (t) => {
  const work = mkdtempSync(path.join(tmpdir(), "orvante-history-page-"));
  mkdirSync(shots, { recursive: true });
  const stateDir = path.join(work, "state");
  const users = path.join(work, "users");
  const tokens = { vera: addUser(users, "vera", "viewer"), otto: addUser(users, "otto", "operator"),
                   erin: addUser(users, "erin", "engineer") };
  await awayFromMidnight();
  execFileSync(hostProgram, ["--simulate", "75m", "--start-time", "07:50:00", "--quiet", "--no-python", "--state-dir", stateDir,
                             "--at", "08:30:00 force SUPPLY_OUT_1 FALSE"], { timeout: 60_000, stdio: "ignore" });
  let run = startHost(["--state-dir", stateDir, "--start-time", "09:06:00", "--quiet", "--no-python", "--http", "0",
                       "--http-users", users], 30_000);
  let browser;
  try {
    const base = await run.url;
    browser = await launch(work, "profile");
    const page = await browser.newPage();
    page.setDefaultTimeout(10_000);
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    await page.goto(base, { waitUntil: "domcontentloaded", timeout: 15_000 });
    await page.waitForSelector('#link[data-state="live"]', { timeout: 15_000 });

    await t.test("the range selector changes what is drawn from the history", async () => {
      // The last hour (08:06 to 09:06): the runs of outputs 2 and 3 at 08:20 and 08:40, not output 1's at 08:00.
      await page.waitForSelector('#trend[data-range-ms="3600000"] rect[data-output="SUPPLY_OUT_2"]', { timeout: 10_000 });
      assert.equal(await page.$$eval('#trend rect[data-output="SUPPLY_OUT_1"]', (l) => l.length), 0);
      assert.match(await page.$eval('#trend rect[data-output="SUPPLY_OUT_2"]', (e) => e.dataset.start), /T08:20:01/);
      await page.click('.ranges button[data-range-ms="28800000"]');
      await page.waitForSelector('#trend[data-range-ms="28800000"] rect[data-output="SUPPLY_OUT_1"]', { timeout: 10_000 });
      assert.match(await page.$eval('#trend rect[data-output="SUPPLY_OUT_1"]', (e) => e.dataset.start), /T08:00:01/);
      assert.equal(await page.$eval("#trend-title", (e) => e.textContent), "Outputs, 8 hours");
      assert.equal(await page.$eval('.ranges button[data-range-ms="3600000"]', (e) => e.getAttribute("aria-pressed")), "false");
    });

    await t.test("the day's runs stand in their slot; the slot without its run is missed", async () => {
      await page.waitForSelector('#schedule tr[data-slot="1"] .run[data-output="SUPPLY_OUT_3"]', { timeout: 10_000 });
      const slot1 = await page.$$eval('#schedule tr[data-slot="1"] .run', (l) => l.map((e) => e.textContent));
      assert.deepEqual(slot1, ["out 1 08:00:01 60.0 s", "out 2 08:20:01 60.0 s", "out 3 08:40:01 60.0 s"]);
      await page.waitForSelector('#schedule tr[data-slot="2"][data-missed="true"]', { timeout: 10_000 });
      assert.equal(await page.$eval('#schedule tr[data-slot="2"] td.runs', (e) => e.textContent), "missed");
      assert.equal(await page.$('#schedule tr[data-slot="3"][data-missed]'), null, "a slot still to come is marked missed");
    });

    await t.test("the forced fault's alarm: listed, counted, refused to a viewer, acknowledged by an operator", async () => {
      const missed = '#alarms li[data-name="MISSED_RUN"]';
      await page.waitForSelector(missed + '[data-active="true"][data-acked="false"]', { timeout: 10_000 });
      assert.match(await page.$eval(missed + " .text", (e) => e.textContent), /slot 2 \(09:00\) passed without its run/);
      assert.equal(await page.$eval(missed + " .state", (e) => e.textContent), "active, unacknowledged");
      const listed = await getJson(base, "api/alarms");
      assert.equal(await page.$eval("#alarms-count", (e) => e.textContent), String(listed.count));
      assert.ok(listed.count >= 1);
      assert.notEqual(await page.$eval("#alarms-link", (e) => e.dataset.unacked), "0");
      assert.match(await page.$eval("#alarms-link", (e) => e.textContent), /^Alarms \d+, \d+ unacknowledged$/);

      await signIn(page, tokens.vera, "vera (viewer)");
      await page.click(missed + " button.ack");
      await page.waitForFunction(() => /needs the role operator/.test(document.querySelector("#alarm-message.error")?.textContent || ""),
                                 { timeout: 5000 });
      const still = (await getJson(base, "api/alarms")).alarms.find((a) => a.name === "MISSED_RUN");
      assert.equal(still.state, "active-unacked");

      await signIn(page, tokens.otto, "otto (operator)");
      await page.click(missed + " button.ack");
      await page.waitForSelector(missed + '[data-active="true"][data-acked="true"]', { timeout: 5000 });
      assert.equal(await page.$eval(missed + " .state", (e) => e.textContent), "active, acknowledged");
      assert.equal(await page.$eval(missed + " button.ack", (e) => e.hidden), true);
      const acked = (await getJson(base, "api/alarms")).alarms.find((a) => a.name === "MISSED_RUN");
      assert.equal(acked.state, "active-acked");
    });

    await t.test("the audit lists the force, the acknowledgement and a refused value with markup as text", async () => {
      await signIn(page, tokens.erin, "erin (engineer)");
      await page.type("#force-name", "SUPPLY_OUT_3");
      await page.type("#force-value", MARKUP);
      await page.click("#force-submit");
      await page.waitForSelector("#message.error", { timeout: 5000 });
      const refused = '#audit tr.refused[data-variable="SUPPLY_OUT_3"]';
      await page.waitForSelector(refused, { timeout: 10_000 });
      const cells = await page.$$eval(refused + " td", (l) => l.map((e) => e.textContent));
      assert.equal(cells[1], "web 127.0.0.1 erin");
      assert.equal(cells[2], "force");
      assert.equal(cells[5], MARKUP);
      assert.match(cells[6], /^refused: /);
      assert.equal(await page.$$eval("#audit img, #audit b", (l) => l.length), 0, "markup of the audit became elements");
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      const rows = await page.$$eval("#audit tr", (l) => l.map((tr) => Array.from(tr.children, (td) => td.textContent)));
      assert.ok(rows.some((r) => r[1] === "console" && r[2] === "force" && r[3] === "SUPPLY_OUT_1" && r[5] === "FALSE"),
                "the simulation's force: " + JSON.stringify(rows));
      assert.ok(rows.some((r) => r[1] === "web 127.0.0.1 otto" && r[2] === "ack" && r[3] === "MISSED_RUN"),
                "the acknowledgement: " + JSON.stringify(rows));
      await page.evaluate(() => window.scrollTo(0, document.querySelector("#alarms-panel").offsetTop - 60));
      await page.screenshot({ path: path.join(shots, "operator-page-history.png") });
    });

    assert.deepEqual(problems, [], "the page reported errors");
    await page.close();
    assert.equal(await stopHost(run.host, 20_000), 0, "orvante-host did not stop cleanly:\n" + run.output());

    await t.test("--no-history: the 30-minute chart, and the longer ranges need the history", async () => {
      run = startHost(["--state-dir", path.join(work, "plain"), "--start-time", "06:00:00", "--quiet", "--no-python", "--http", "0",
                       "--no-history"], 30_000);
      const url = await run.url;
      const p = await browser.newPage();
      p.on("pageerror", (e) => problems.push(String(e)));
      await p.goto(url, { waitUntil: "domcontentloaded", timeout: 15_000 });
      await p.waitForSelector('#link[data-state="live"]', { timeout: 15_000 });
      await p.waitForSelector('#trend[data-range-ms="1800000"] text', { timeout: 5000 });
      assert.match(await p.$eval("#trend-note", (e) => e.textContent), /longer ranges need the history/);
      assert.equal(await p.$eval("#trend-title", (e) => e.textContent), "Outputs, last 30 minutes");
      assert.deepEqual(await p.$$eval(".ranges button", (l) => l.map((b) => b.disabled)), [true, true, true, true]);
      assert.equal(await p.$eval("#alarms-link", (e) => e.hidden), true);
      assert.match(await p.$eval("#alarms-note", (e) => e.textContent), /no history/);
      assert.deepEqual(problems, [], "the page reported errors");
    });
  } finally {
    if (browser) await browser.close().catch(() => {});
    const code = await stopHost(run.host, 20_000);
    rmSync(work, { recursive: true, force: true });
    assert.equal(code, 0, "orvante-host did not stop cleanly:\n" + run.output());
  }
});
