// Shared by the live bench's tests: start adcboard-live-sim on a free loopback port, wait for
// its URL, stop it with a signal and collect its exit status.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export function workDir(name) {
  const base = process.env.WORK_BASE || "/tmp/adcboard-live-tests";
  const dir = path.join(base, name + "-" + process.pid);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function check(ok, message) {
  if (!ok) throw new Error("check failed: " + message);
  console.log("ok: " + message);
}

export function near(value, expected, tolerance, what) {
  check(
    typeof value === "number" && Math.abs(value - expected) <= tolerance,
    `${what} = ${value}, expected ${expected} +- ${tolerance}`
  );
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the program; resolves with {url, child, exited, stderr()} once it has printed its URL.
export function startLive(simWords, args, timeoutMs = 30000, listen = "127.0.0.1:0") {
  const child = spawn(process.env.LIVE, ["--listen", listen, ...args], {
    env: { ...process.env, ADCBOARD_SIM: simWords },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no URL printed: " + err)), timeoutMs);
    child.stderr.on("data", (d) => {
      err += d.toString();
      const m = err.match(/open (http:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], child, exited, stderr: () => err });
      }
    });
    child.on("exit", () => reject(new Error("the program ended: " + err)));
  });
}

// Every request of the tests has a time-out, so that a server that does not answer fails the
// test with a reason instead of holding it until ctest kills it.
const requestMs = 20000;

// Reads the event stream with node's own fetch, update after update, until `done(update)` says
// so; resolves with every update read ({at: Date.now() when it came, u: the update}).
export async function readEvents(url, done, timeoutMs = 20000) {
  const res = await fetch(url + "api/events", { signal: AbortSignal.timeout(timeoutMs) });
  const reader = res.body.getReader();
  const seen = [];
  let text = "";
  try {
    for (;;) {
      const { value, done: ended } = await reader.read();
      if (ended) throw new Error("the event stream ended");
      text += new TextDecoder().decode(value);
      let at;
      while ((at = text.indexOf("\n\n")) >= 0) {
        const message = text.slice(0, at);
        text = text.slice(at + 2);
        const data = message.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("");
        if (!data) continue;
        const u = JSON.parse(data);
        seen.push({ at: Date.now(), u });
        if (done(u)) return seen;
      }
    }
  } finally {
    await reader.cancel().catch(() => {});
  }
}

export async function getJson(url) {
  const res = await fetch(url, { signal: AbortSignal.timeout(requestMs) });
  return { status: res.status, json: await res.json() };
}

export async function postJson(url, body) {
  const res = await fetch(url, {
    signal: AbortSignal.timeout(requestMs),
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

export async function waitFor(what, fn, timeoutMs = 30000, everyMs = 100) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await sleep(everyMs);
  }
}

// The analyser's JSON figures of a recording.
export function analyse(file, extra = []) {
  const json = file + ".figures.json";
  execFileSync(process.env.ANALYSE, [file, "--json", json, ...extra], { stdio: ["ignore", "ignore", "inherit"] });
  return JSON.parse(fs.readFileSync(json, "utf8"));
}

// A tone recorded without a gap stays on one sine from the first sample to the last: the
// residual of a least-squares fit at the tone's frequency and its first harmonics is the noise
// alone. A lost, repeated
// or shifted sample anywhere breaks the phase and leaves a residual far above it. Checked by
// numpy (Debian's python3), a peer that knows nothing of the program.
// Samples [first, end) only when given.
export function toneResidualDbfs(file, channel, hz, rate, first = 0, end = -1) {
  const script = `
import sys, numpy as np, soundfile as sf
x, _ = sf.read(sys.argv[1], dtype='float64', always_2d=True)
c = x[:, int(sys.argv[2])]
end = int(sys.argv[6]) if int(sys.argv[6]) >= 0 else len(c)
c = c[int(sys.argv[5]):end]
n = np.arange(len(c)); w = 2*np.pi*float(sys.argv[3])/float(sys.argv[4])
A = np.column_stack([f(k*w*n) for k in range(1, 6) for f in (np.sin, np.cos)] + [np.ones(len(c))])
coef, *_ = np.linalg.lstsq(A, c, rcond=None)
r = c - A @ coef
print(10*np.log10(np.mean(r**2)/0.5), len(c))
`;
  const out = execFileSync("/usr/bin/python3", ["-c", script, file, String(channel), String(hz), String(rate), String(first), String(end)]).toString();
  const [db, frames] = out.trim().split(/\s+/).map(Number);
  return { db, frames };
}

// Stops each program with SIGINT; a run that has not failed must see each end with status 0,
// and none may have a sanitizer's report. Whether the test failed.
export async function stopAll(lives, failed) {
  for (const live of lives.filter(Boolean)) {
    const exit = await stopLive(live);
    if (!failed) check(exit.code === 0, "the program ends with 0 after SIGINT: " + JSON.stringify(exit));
    if (/Sanitizer/.test(live.stderr())) {
      console.error(live.stderr());
      failed = true;
    }
  }
  return failed;
}

export async function stopLive(live, signal = "SIGINT") {
  live.child.kill(signal);
  const result = await Promise.race([live.exited, sleep(20000).then(() => ({ code: "timeout" }))]);
  return result;
}

// Debian's chromium, headless, driven by puppeteer-core (web/package-lock.json), with a profile
// of its own; close() ends it and removes the profile.
export async function launchChromium() {
  const require = createRequire(path.join(process.env.WEB_DIR, "package.json"));
  const puppeteer = require("puppeteer-core");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "adcboard-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run", "--user-data-dir=" + profile],
  });
  browser.closeAndClean = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// The console's errors and warnings and the uncaught errors of a page, as they come.
export function pageProblems(page) {
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(m.type() + ": " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  return problems;
}

// A browser test: `body(browser)` with Debian's Chromium; a failure is printed with the
// programs' messages; then the browser is closed, the programs `lives()` are stopped, and the
// process exits with the outcome.
export async function runInBrowser(lives, body) {
  const browser = await launchChromium();
  let failed = false;
  try {
    await body(browser);
  } catch (e) {
    failed = true;
    console.error(e);
    for (const live of lives().filter(Boolean)) console.error(live.stderr());
  } finally {
    await browser.closeAndClean();
  }
  process.exit((await stopAll(lives(), failed)) ? 1 : 0);
}
