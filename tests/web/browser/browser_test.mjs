// The operator's page in a real browser: Debian's chromium, driven headless by puppeteer-core,
// against orvante-host --http running the real module on a free loopback port. It opens the
// page, presses Manual request during the start-up delay and sees manual mode and output 1 ON
// within 2 s, forces and releases a variable from the forces panel, and takes screenshots at
// 1280x800 and 390x844. Every wait has a deadline; the whole test has one too.
//
// Environment: ORVANTE_HOST (default ../../../build/host/orvante-host), CHROMIUM (default
// /usr/bin/chromium), ORVANTE_SCREENSHOTS (default ./out).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const hostProgram = process.env.ORVANTE_HOST || path.resolve(here, "../../../build/host/orvante-host");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const shots = path.resolve(process.env.ORVANTE_SCREENSHOTS || path.join(here, "out"));

// Starts the host and resolves with its URL once it serves; rejects after `limitMs`.
function startHost(stateDir, limitMs) {
  const host = spawn(hostProgram, ["--state-dir", stateDir, "--start-time", "06:00:00", "--quiet", "--no-python", "--http", "0"],
                     { stdio: ["pipe", "pipe", "pipe"] });
  let output = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("orvante-host did not serve within " + limitMs + " ms:\n" + output)), limitMs);
    const onData = (chunk) => {
      output += chunk;
      const m = output.match(/web: serving (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    host.stdout.on("data", onData);
    host.stderr.on("data", (chunk) => { output += chunk; });
    host.on("exit", (code) => { clearTimeout(timer); reject(new Error("orvante-host ended with " + code + ":\n" + output)); });
  });
  return { host, url, output: () => output };
}

function stopHost(host, limitMs) {
  return new Promise((resolve) => {
    if (host.exitCode !== null) return resolve(host.exitCode);
    const timer = setTimeout(() => { host.kill("SIGKILL"); }, limitMs);
    host.on("exit", (code) => { clearTimeout(timer); resolve(code); });
    host.kill("SIGTERM");
  });
}

async function apiState(url) {
  const r = await fetch(url + "api/state", { signal: AbortSignal.timeout(5000) });
  return r.json();
}

test("the operator's page in chromium", { timeout: 120_000 }, async (t) => {
  const work = mkdtempSync(path.join(tmpdir(), "orvante-browser-"));
  mkdirSync(shots, { recursive: true });
  const { host, url, output } = startHost(path.join(work, "state"), 30_000);
  let browser;
  try {
    const base = await url;
    const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: false,  // the flags above make it headless, as given
      args,
      userDataDir: path.join(work, "profile"),
      defaultViewport: { width: 1280, height: 800 },
      timeout: 30_000,
      protocolTimeout: 30_000,
    });
    const page = await browser.newPage();
    page.setDefaultTimeout(10_000);
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });

    await t.test("opens the page during the start-up delay", async () => {
      await page.goto(base, { waitUntil: "domcontentloaded", timeout: 15_000 });
      await page.waitForSelector('#mode[data-mode="startup"]', { timeout: 15_000 });
      const detail = await page.$eval("#mode-detail", (e) => e.textContent);
      assert.match(detail, /automatic mode in \d:\d\d/);
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
    });

    await t.test("Manual request: manual mode and output 1 ON within 2 s", async () => {
      const started = Date.now();
      await page.click("#manual-button");
      await page.waitForFunction(
        () => document.querySelector("#mode").dataset.mode === "manual" &&
              document.querySelector("#lamp-SUPPLY_OUT_1").dataset.on === "true",
        { timeout: 2000, polling: 20 });
      const elapsed = Date.now() - started;
      t.diagnostic(`manual mode and SUPPLY_OUT_1 shown ON ${elapsed} ms after the click`);
      assert.equal(await page.$eval("#lamp-SUPPLY_OUT_1 .state", (e) => e.textContent), "ON");
      // The press ends by itself after the click: the request is let go again.
      await page.waitForFunction(() => document.querySelector("#fact-MANUAL_REQUEST").textContent === "FALSE",
                                 { timeout: 5000 });
      const s = await apiState(base);
      assert.equal(s.mode, "manual");
      assert.equal(s.values.SUPPLY_OUT_1, "TRUE");
      // The run shows in the schedule table and in the trend.
      await page.waitForSelector("#schedule .run.open", { timeout: 5000 });
      await page.waitForSelector("#trend rect", { timeout: 5000 });
      await page.screenshot({ path: path.join(shots, "operator-page-1280x800.png") });
    });

    await t.test("forces and releases a variable from the forces panel", async () => {
      // A phone-sized viewport reloads the page: wait until it shows the plant again.
      await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
      await page.waitForSelector("#schedule .run", { timeout: 10_000 });
      await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.querySelector("#clock").textContent), { timeout: 5000 });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(shots, "operator-page-390x844.png") });
      await page.type("#force-name", "SPARE_WORD");
      await page.type("#force-value", "16#BEEF");
      await page.click("#force-submit");
      const row = '#forces li[data-name="SPARE_WORD"]';
      await page.waitForSelector(row, { timeout: 5000 });
      assert.equal(await page.$eval(row + " .value", (e) => e.textContent), "48879");
      // The button's let-go is a force of MANUAL_REQUEST to FALSE (an input keeps a released value).
      const forcedNow = (await apiState(base)).forces;
      assert.deepEqual(forcedNow.find((f) => f.name === "SPARE_WORD"), { name: "SPARE_WORD", value: "48879" });
      await page.screenshot({ path: path.join(shots, "operator-page-390x844-forces.png") });
      await page.click(row + " button.release");
      await page.waitForFunction((sel) => !document.querySelector(sel), { timeout: 5000 }, row);
      assert.deepEqual((await apiState(base)).forces.map((f) => f.name), ["MANUAL_REQUEST"]);
    });

    assert.deepEqual(problems, [], "the page reported errors");
  } finally {
    if (browser) await browser.close().catch(() => {});
    const code = await stopHost(host, 20_000);
    rmSync(work, { recursive: true, force: true });
    assert.equal(code, 0, "orvante-host did not stop cleanly:\n" + output());
  }
});
