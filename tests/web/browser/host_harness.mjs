// What the browser tests share: the programs they run, a user added to a users file, the host
// started until it serves (its URL, http or https), stopped within a bound, and chromium
// launched headless. Imported by browser_test.mjs, https_test.mjs and history_test.mjs.
// Environment: ORVANTE_HOST (default ../../../build/host/orvante-host), CHROMIUM (default
// /usr/bin/chromium), ORVANTE_SCREENSHOTS (default ./out).
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const hostProgram = process.env.ORVANTE_HOST || path.resolve(here, "../../../build/host/orvante-host");
export const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
export const shots = path.resolve(process.env.ORVANTE_SCREENSHOTS || path.join(here, "out"));

// Adds a user with `role` to the users file; returns the token the host prints once.
export function addUser(users, name, role) {
  const out = execFileSync(hostProgram, ["--add-user", name, role, "--http-users", users], { timeout: 30_000 }).toString();
  return out.trim().split("\n").pop();
}

// Starts the host; `url` resolves with its address once it serves and rejects after `limitMs`
// or when the host ends first.
export function startHost(args, limitMs) {
  const host = spawn(hostProgram, args, { stdio: ["pipe", "pipe", "pipe"] });
  let output = "";
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("orvante-host did not serve within " + limitMs + " ms:\n" + output)), limitMs);
    host.stdout.on("data", (chunk) => {
      output += chunk;
      const m = output.match(/web: serving (https?:\/\/127\.0\.0\.1:\d+\/)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    host.stderr.on("data", (chunk) => { output += chunk; });
    host.on("exit", (code) => { clearTimeout(timer); reject(new Error("orvante-host ended with " + code + ":\n" + output)); });
  });
  url.catch(() => {});
  return { host, url, output: () => output };
}

// SIGTERM, then SIGKILL after `limitMs`; resolves with the exit status.
export function stopHost(host, limitMs) {
  return new Promise((resolve) => {
    if (host.exitCode !== null || host.signalCode !== null) return resolve(host.exitCode);
    const timer = setTimeout(() => { host.kill("SIGKILL"); }, limitMs);
    host.on("exit", (code) => { clearTimeout(timer); resolve(code); });
    host.kill("SIGTERM");
  });
}

// Debian's chromium, headless, with a profile of its own under `work`.
export function launch(work, name) {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: chromium,
    headless: false,  // the flags above make it headless, as given
    args,
    userDataDir: path.join(work, name),
    defaultViewport: { width: 1280, height: 800 },
    timeout: 30_000,
    protocolTimeout: 30_000,
  });
}
