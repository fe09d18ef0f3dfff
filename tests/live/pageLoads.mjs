// Many page loads, one after another (Chromium, headless): each page opens, takes a few updates
// and closes. The server's memory must not grow with the number of loads: its peak resident
// size (VmHWM) stays under a bound well below what a process holding memory per load reaches,
// and the stream at 24414 Hz loses nothing meanwhile.
import fs from "node:fs";
import * as t from "./common.mjs";

const loads = Number(process.env.PAGE_LOADS || 50);
// A fresh server holds about 20 MB; one that kept each worker thread's freed update copies
// (a malloc arena per thread) passed 75 MB after 30 loads.
const boundMb = Number(process.env.PAGE_LOADS_BOUND_MB || 48);

const memoryMb = (pid) => {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))[1]);
  return { rss: kb("VmRSS") / 1024, hwm: kb("VmHWM") / 1024 };
};

// The share of the time some task of the machine waited for a processor (Linux's pressure
// stall information), between two readings; null where the kernel does not give it.
const cpuWaitMicros = () => {
  try {
    return Number(fs.readFileSync("/proc/pressure/cpu", "utf8").match(/^some .*total=(\d+)/m)[1]);
  } catch {
    return null;
  }
};

const live = await t.startLive("tone=0:1000:-1,noise=-125", ["--quiet"]);
await t.runInBrowser(() => [live], async (browser) => {
  const problems = [];
  const status = async () => (await t.getJson(live.url + "api/status")).json;
  // The first page's figures: the server has taken its steady working set.
  const first = await browser.newPage();
  await first.goto(live.url, { waitUntil: "load" });
  await first.waitForFunction(() => document.querySelector("#figures tbody tr"), { timeout: 30000 });
  await first.close();
  const start = memoryMb(live.child.pid);
  const before = await status();
  const hwms = [];
  const waitedBefore = cpuWaitMicros();
  const startedAt = Date.now();
  for (let i = 0; i < loads; i++) {
    const page = await browser.newPage();
    page.on("pageerror", (e) => problems.push("page error: " + e.message));
    await page.goto(live.url, { waitUntil: "load" });
    await page.waitForFunction(() => Number(document.body.dataset.updates || 0) >= 3, { timeout: 20000 });
    await page.close();
    hwms.push(Math.round(memoryMb(live.child.pid).hwm));
  }
  const end = memoryMb(live.child.pid);
  const after = await status();
  const waitedShare = waitedBefore === null ? null : (cpuWaitMicros() - waitedBefore) / 1000 / (Date.now() - startedAt);
  console.log(`peak RSS (MB) after each load: ${hwms.join(" ")}`);
  console.log(`RSS ${start.rss.toFixed(1)} MB after the first page, ${end.rss.toFixed(1)} MB after ${loads} more`);
  t.check(problems.length === 0, "no page error: " + JSON.stringify(problems));
  t.check(end.hwm < boundMb, `peak RSS ${end.hwm.toFixed(1)} MB after ${loads} page loads, under ${boundMb} MB`);
  // A loss while other programs keep the processors busy says nothing of the page loads: the
  // reader was not run in time, whatever the server held. Judged only on a machine where tasks
  // waited for a processor less than a fifth of the time.
  const lossText = `loss events of the stream at ${Math.round(after.rate_hz)} Hz during the loads: ${after.losses - before.losses}` +
    (waitedShare === null ? "" : ` (tasks waited for a processor ${(100 * waitedShare).toFixed(0)} % of the time)`);
  if (after.losses !== before.losses && waitedShare !== null && waitedShare >= 0.2) {
    console.log("not judged, the machine was busy: " + lossText);
  } else {
    t.check(after.losses === before.losses, lossText);
  }
  // A closed page's stream is noticed at the next write (an idle line each second at most).
  await t.waitFor("the last page's stream to end", async () => (await status()).viewers === 0, 10000);
  t.check(true, "every page's stream has ended");
});
