// The operator's page in a real browser: Debian's chromium, driven headless by puppeteer-core,
// against orvante-host --http running the real module on a free loopback port. It presses
// Manual request during the start-up delay (manual mode, output 1 ON, and no force left), holds
// the button in a second browser and kills that browser (the host lets go within the bound),
// marks a forced lamp, releases 20 forces with clicks 300 ms apart, checks the phone layout
// (Forces one tap away, the runs list bounded), and kills the host: every value greys within
// 2 s, and the page is live again after the host's restart. Screenshots at 1280x800 and 390x844
// (operator-page.png, operator-page-phone.png, operator-page-stale.png). Every wait has a
// deadline; the whole test has one too.
//
// Environment: ORVANTE_HOST (default ../../../build/host/orvante-host), CHROMIUM (default
// /usr/bin/chromium), ORVANTE_SCREENSHOTS (default ./out).
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launch, shots, startHost, stopHost } from "./host_harness.mjs";

// The host lets go of a press this long after the last renewal (MomentaryCommands).
const RENEWAL_TIMEOUT_MS = 1000;
// Old data must look old within this long of the last event.
const STALE_BOUND_MS = 2000;

// The host on a fresh plant morning, serving the page on `http`.
function startPageHost(stateDir, http, limitMs) {
  return startHost(["--state-dir", stateDir, "--start-time", "06:00:00", "--quiet", "--no-python", "--http", http], limitMs);
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.on("exit", () => resolve());
  });
}

async function apiState(url) {
  const r = await fetch(url + "api/state", { signal: AbortSignal.timeout(5000) });
  return r.json();
}

async function post(url, route, body) {
  const r = await fetch(url + route, { method: "POST", headers: { "Content-Type": "application/json" },
                                       body: JSON.stringify(body), signal: AbortSignal.timeout(5000) });
  const text = await r.text();
  assert.equal(r.status, 200, route + " " + JSON.stringify(body) + ": " + text);
  return JSON.parse(text);
}

// Polls the state until `wanted` holds; fails after `limitMs`. Resolves with the state.
async function stateUntil(url, wanted, limitMs, what) {
  const deadline = Date.now() + limitMs;
  let s;
  for (;;) {
    s = await apiState(url);
    if (wanted(s)) return s;
    if (Date.now() > deadline) assert.fail(what + " not within " + limitMs + " ms: " + JSON.stringify(s));
    await new Promise((r) => setTimeout(r, 20));
  }
}

const requestForced = (s) => s.forces.some((f) => f.name === "MANUAL_REQUEST");

test("the operator's page in chromium", { timeout: 180_000 }, async (t) => {
  const work = mkdtempSync(path.join(tmpdir(), "orvante-browser-"));
  mkdirSync(shots, { recursive: true });
  const stateDir = path.join(work, "state");
  let run = startPageHost(stateDir, "0", 30_000);
  let browser;
  try {
    const base = await run.url;
    const port = new URL(base).port;
    browser = await launch(work, "profile");
    const page = await browser.newPage();
    page.setDefaultTimeout(10_000);
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    // While the host is down the page's fetches fail; those are the point of the stale test.
    let hostDown = false;
    page.on("console", (m) => { if (m.type() === "error" && !hostDown) problems.push(m.text()); });

    await t.test("opens the page during the start-up delay", async () => {
      await page.goto(base, { waitUntil: "domcontentloaded", timeout: 15_000 });
      await page.waitForSelector('#mode[data-mode="startup"]', { timeout: 15_000 });
      const detail = await page.$eval("#mode-detail", (e) => e.textContent);
      assert.match(detail, /automatic mode in \d:\d\d/);
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
      assert.equal(await page.$eval("body", (b) => b.classList.contains("stale")), false);
    });

    await t.test("Manual request: manual mode and output 1 ON within 2 s, and no force left", async () => {
      const started = Date.now();
      await page.click("#manual-button");
      await page.waitForFunction(
        () => document.querySelector("#mode").dataset.mode === "manual" &&
              document.querySelector("#lamp-SUPPLY_OUT_1").dataset.on === "true",
        { timeout: 2000, polling: 20 });
      t.diagnostic(`manual mode and SUPPLY_OUT_1 shown ON ${Date.now() - started} ms after the click`);
      // The press ends by itself after the click: released, not forced FALSE.
      const s = await stateUntil(base, (x) => !requestForced(x) && x.values.MANUAL_REQUEST === "FALSE", 5000, "the let-go");
      assert.equal(s.mode, "manual");
      assert.equal(s.values.SUPPLY_OUT_1, "TRUE");
      assert.deepEqual(s.forces, []);
      await page.waitForSelector('#schedule tr[data-row="manual"] .run.manual.open', { timeout: 5000 });
      await page.waitForSelector("#trend rect", { timeout: 5000 });
    });

    await t.test("dead-man: a browser killed while holding the button, the host lets go", async () => {
      const holder = await launch(work, "holder");
      const chrome = holder.process();
      try {
        const p = await holder.newPage();
        await p.goto(base, { waitUntil: "domcontentloaded", timeout: 15_000 });
        await p.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
        const box = await (await p.$("#manual-button")).boundingBox();
        await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await p.mouse.down();
        const pressedAt = Date.now();
        await stateUntil(base, (s) => requestForced(s) && s.values.MANUAL_REQUEST === "TRUE", 5000, "the press");
        // Held past the host's bound: the renewals keep it.
        await new Promise((r) => setTimeout(r, RENEWAL_TIMEOUT_MS + 800));
        const held = await apiState(base);
        assert.ok(requestForced(held), "the held press ended while held: " + JSON.stringify(held.forces));
        assert.equal(await p.$eval("#manual-button", (b) => b.getAttribute("aria-pressed")), "true");
        t.diagnostic(`held for ${Date.now() - pressedAt} ms, still pressed`);
        chrome.kill("SIGKILL");
        const killedAt = Date.now();
        await exited(chrome);
        const s = await stateUntil(base, (x) => !requestForced(x) && x.values.MANUAL_REQUEST === "FALSE",
                                   RENEWAL_TIMEOUT_MS + 1500, "the let-go after the browser's death");
        const elapsed = Date.now() - killedAt;
        t.diagnostic(`the host let go ${elapsed} ms after the SIGKILL of the holding browser`);
        assert.deepEqual(s.forces, []);
      } finally {
        await holder.close().catch(() => {});
      }
    });

    await t.test("a forced lamp carries its mark and forced value; forced runs are marked and bounded", async () => {
      await page.type("#force-name", "SUPPLY_LAMP");
      await page.type("#force-value", "TRUE");
      await page.click("#force-submit");
      await page.waitForSelector("#lamp-SUPPLY_LAMP.forced", { timeout: 5000 });
      assert.equal(await page.$eval("#lamp-SUPPLY_LAMP .forced-mark", (e) => e.textContent), "forced ON");
      assert.equal(await page.$eval("#lamp-SUPPLY_LAMP .forced-mark", (e) => getComputedStyle(e).display), "inline-block");
      assert.equal(await page.$eval("#lamp-STATUS_LAMP", (e) => e.classList.contains("forced")), false);
      assert.equal(await page.$eval("#forces-count", (e) => e.textContent), "1");
      // Five forced runs of output 2: one row, three of them shown and the rest counted.
      for (let i = 0; i < 5; i++) {
        await post(base, "api/force", { name: "SUPPLY_OUT_2", value: "TRUE" });
        await stateUntil(base, (s) => s.values.SUPPLY_OUT_2 === "TRUE", 5000, "output 2 forced on");
        await post(base, "api/release", { name: "SUPPLY_OUT_2" });
        await stateUntil(base, (s) => s.values.SUPPLY_OUT_2 === "FALSE", 5000, "output 2 off again");
      }
      await page.waitForFunction(() => /and 2 more/.test(document.querySelector('#schedule tr[data-row="early"]')?.textContent || ""),
                                 { timeout: 5000 });
      assert.equal(await page.$$eval('#schedule tr[data-row="early"] .run.forced', (l) => l.length), 3);
      assert.equal(await page.$$eval('#schedule tr[data-slot] .run.manual', (l) => l.length), 0, "a manual run under a slot");
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shots, "operator-page.png") });
    });

    await t.test("20 Release clicks 300 ms apart all take effect", async () => {
      await page.setViewport({ width: 1280, height: 1600 });
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
      const names = ["SPARE_WORD", "SLOT_1_PASSED", "SLOT_2_PASSED", "SLOT_3_PASSED", "SLOT_4_PASSED", "SLOT_5_PASSED",
                     "SLOT_6_PASSED", "SLOT_7_PASSED", "SLOT_8_PASSED", "SLOT_9_PASSED", "SLOT_START", "CYCLE_DONE",
                     "CYCLE_END", "PAUSE", "PAUSE_ELAPSED", "REARM_PENDING", "REARM_NOW", "RUNS_LEFT_3", "RUNS_LEFT_2",
                     "RUNS_LEFT_1"];
      for (const name of names) await post(base, "api/force", { name, value: name === "SPARE_WORD" ? "0" : "FALSE" });
      await page.waitForFunction((n) => document.querySelectorAll("#forces li[data-name]").length === n,
                                 { timeout: 5000 }, names.length + 1);
      // Bottom up, so that no row moves under the pointer; each click as a person makes it.
      for (const name of [...names].reverse()) {
        await page.click(`#forces li[data-name="${name}"] button.release`, { delay: 80 });
        await new Promise((r) => setTimeout(r, 300));
      }
      const s = await stateUntil(base, (x) => x.forces.length === 1, 5000, "every release");
      assert.deepEqual(s.forces.map((f) => f.name), ["SUPPLY_LAMP"]);
      await page.waitForFunction(() => document.querySelectorAll("#forces li[data-name]").length === 1, { timeout: 5000 });
    });

    await t.test("phone layout: Forces one tap away, the runs list bounded", async () => {
      await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
      await page.waitForSelector('#schedule tr[data-row="early"] .more', { timeout: 10_000 });
      await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.querySelector("#clock").textContent), { timeout: 5000 });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shots, "operator-page-phone.png") });
      const link = await page.$("#forces-link");
      const box = await link.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 844, "the Forces link is off the first screen: " + JSON.stringify(box));
      await page.tap("#forces-link");
      await page.waitForFunction(() => {
        const r = document.querySelector("#forces-panel").getBoundingClientRect();
        return r.top >= 0 && r.top < window.innerHeight - 200;
      }, { timeout: 5000 });
      // The forced lamp's row with its Release button is in view after that one tap.
      const row = await (await page.$('#forces li[data-name="SUPPLY_LAMP"] button.release')).boundingBox();
      assert.ok(row.y > 0 && row.y + row.height < 844, "the Release button is not in view: " + JSON.stringify(row));
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      t.diagnostic(`phone page height ${height} px`);
      assert.ok(height < 4 * 844, "the phone page is " + height + " px long");
      await page.evaluate(() => window.scrollTo(0, 0));
    });

    await t.test("stale data greyed within 2 s of the host's death, live again after its restart", async () => {
      await page.setViewport({ width: 1280, height: 800 });
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
      await page.waitForFunction(() => !document.body.classList.contains("stale"), { timeout: 5000 });
      hostDown = true;
      run.host.kill("SIGKILL");
      const killedAt = Date.now();
      await exited(run.host);
      await page.waitForFunction(() => document.body.classList.contains("stale"), { timeout: STALE_BOUND_MS, polling: 20 });
      const greyedAfter = Date.now() - killedAt;
      t.diagnostic(`values greyed ${greyedAfter} ms after the SIGKILL of the host`);
      assert.ok(greyedAfter <= STALE_BOUND_MS);
      const note = await page.$eval("#stale-note", (e) => e.textContent);
      assert.match(note, /^No data since \d\d:\d\d:\d\d \(plant time 06:\d\d:\d\d\)/);
      assert.match(await page.$eval(".lamp", (e) => getComputedStyle(e).filter), /grayscale/);
      assert.match(await page.$eval("#mode", (e) => getComputedStyle(e).filter), /grayscale/);
      const clock = await page.$eval("#clock", (e) => e.textContent);
      await new Promise((r) => setTimeout(r, 1200));
      assert.equal(await page.$eval("#clock", (e) => e.textContent), clock, "the clock ran on with old data");
      await page.screenshot({ path: path.join(shots, "operator-page-stale.png") });

      run = startPageHost(stateDir, "127.0.0.1:" + port, 30_000);
      const url = await run.url;
      assert.equal(url, base);
      const restartedAt = Date.now();
      await page.waitForFunction(() => !document.body.classList.contains("stale") &&
                                       document.querySelector("#link").dataset.state !== "offline", { timeout: 15_000 });
      t.diagnostic(`live again ${Date.now() - restartedAt} ms after the host served again`);
      hostDown = false;
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
    });

    assert.deepEqual(problems, [], "the page reported errors");
  } finally {
    if (browser) await browser.close().catch(() => {});
    const code = await stopHost(run.host, 20_000);
    rmSync(work, { recursive: true, force: true });
    assert.equal(code, 0, "orvante-host did not stop cleanly:\n" + run.output());
  }
});
