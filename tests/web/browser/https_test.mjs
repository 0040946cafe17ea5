// The operator's page over HTTPS in a real browser: the test makes a self-signed certificate
// for 127.0.0.1 with openssl, and chromium trusts exactly that key (its SPKI hash, for this
// browser only). orvante-host runs with --https-cert, --https-key and a users file made by
// --add-user. The page loads and goes live over TLS; a viewer signed in on the page is shown
// as signed in, its reads work and its write is refused with 403; plain HTTP is not served.
// Every wait has a deadline; the whole test has one too.
//
// Environment: ORVANTE_HOST (default ../../../build/host/orvante-host), CHROMIUM (default
// /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";
import { addUser, chromium, startHost, stopHost } from "./host_harness.mjs";

// The base64 SHA-256 of the certificate's public key (what --ignore-certificate-errors-spki-list takes).
function spkiHash(certFile) {
  const pub = execFileSync("openssl", ["x509", "-in", certFile, "-pubkey", "-noout"]);
  const der = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: pub });
  return execFileSync("openssl", ["dgst", "-sha256", "-binary"], { input: der }).toString("base64");
}

test("the operator's page over HTTPS with a trusted test certificate", { timeout: 120_000 }, async (t) => {
  const work = mkdtempSync(path.join(tmpdir(), "orvante-https-"));
  const cert = path.join(work, "cert.pem");
  const key = path.join(work, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], { stdio: "ignore" });
  const users = path.join(work, "users");
  const viewerToken = addUser(users, "vera", "viewer");
  addUser(users, "erin", "engineer");
  const { host, url, output } = startHost(["--state-dir", path.join(work, "state"), "--start-time", "06:00:00", "--quiet",
                                           "--no-python", "--http", "0", "--https-cert", cert, "--https-key", key,
                                           "--http-users", users], 30_000);
  let browser;
  try {
    const base = await url;
    const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--ignore-certificate-errors-spki-list=" + spkiHash(cert)];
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

    await t.test("the page loads over TLS and goes live", async () => {
      const response = await page.goto(base, { waitUntil: "domcontentloaded", timeout: 15_000 });
      assert.equal(response.status(), 200);
      assert.equal(new URL(page.url()).protocol, "https:");
      await page.waitForSelector('#mode[data-mode="startup"]', { timeout: 15_000 });
      await page.waitForSelector('#link[data-state="live"]', { timeout: 10_000 });
    });

    await t.test("a viewer signs in, is shown, and its write is refused with 403", async () => {
      await page.evaluate((token) => {
        const input = document.getElementById("token");
        input.value = token;
        input.dispatchEvent(new Event("change"));
      }, viewerToken);
      await page.waitForFunction(() => document.querySelector("#signed-in")?.textContent === "vera (viewer)", { timeout: 5000 });
      const result = await page.evaluate(async () => {
        const read = await fetch("/api/whoami");
        const write = await fetch("/api/force", { method: "POST", headers: { "Content-Type": "application/json" },
                                                  body: JSON.stringify({ name: "AUTO_ARMED", value: "TRUE" }) });
        return { read: read.status, who: (await read.json()).user, write: write.status, reason: (await write.json()).error };
      });
      assert.deepEqual({ read: result.read, who: result.who, write: result.write }, { read: 200, who: "vera", write: 403 });
      assert.match(result.reason, /needs the role engineer/);
    });

    await t.test("plain HTTP on the same port gets no page", async () => {
      const plain = base.replace("https:", "http:");
      await assert.rejects(fetch(plain, { signal: AbortSignal.timeout(5000) }).then((r) => r.text()));
    });

    assert.deepEqual(problems, [], "the page reported errors");
  } finally {
    if (browser) await browser.close().catch(() => {});
    const code = await stopHost(host, 20_000);
    rmSync(work, { recursive: true, force: true });
    assert.equal(code, 0, "orvante-host did not stop cleanly:\n" + output());
  }
});
