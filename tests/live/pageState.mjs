// The page never shows a stale stream as live (Chromium, headless): a stream that stalls is
// shown as stalled within a second and live again when samples flow; a server that stops is
// shown as disconnected at once, the views dimmed, the figures gone and the update rate falling
// to 0; a server started again on the same port with another shape makes the page rebuild.
import * as t from "./common.mjs";

// The 150th read of the module (about 6 s in) held 3 s: the stream stalls, then overflows.
const first = await t.startLive("tone=0:1000:-1,noise=-125,stall=3000:150", ["--quiet"]);
const { port } = new URL(first.url);
let second = null;
await t.runInBrowser(() => [first, second], async (browser) => {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(first.url, { waitUntil: "load" });

  await page.waitForFunction(() => document.body.dataset.stream === "stalled", { timeout: 20000 });
  const stalledText = await page.$eval("#connection", (e) => e.textContent);
  const seconds = Number((stalledText.match(/no samples for ([0-9.]+) s/) || [])[1]);
  t.check(seconds <= 1.0, "page: a stalled stream shown as stalled within a second: " + stalledText);
  t.check(await page.evaluate(() => document.body.classList.contains("stale")), "page: its views dimmed");
  await page.waitForFunction(() => document.body.dataset.stream === "live", { timeout: 20000 });
  t.check(true, "page: live again when samples flow");

  // The server stops: disconnected at once, figures gone, the rate falls to 0.
  await page.waitForFunction(() => document.querySelector('#figures tbody tr[data-channel="0"]'), { timeout: 30000 });
  const stopped = await t.stopLive(first);
  t.check(stopped.code === 0, "first server ended with 0");
  const since = Date.now();
  await page.waitForFunction(() => document.body.dataset.stream === "disconnected", { timeout: 5000 });
  t.check(Date.now() - since < 1500, `page: disconnected shown ${Date.now() - since} ms after the server went`);
  t.check((await page.$$eval("#figures tbody tr", (r) => r.length)) === 0, "page: no figures of a stream it cannot see");
  // At once with the disconnection, not as the last updates age out of the rate's 2 s.
  t.check((await page.$eval("#updateRate", (e) => e.textContent)) === "0.0", "page: updates/s 0 when disconnected");

  // Started again on the same port with two channels at another rate: the page rebuilds.
  const rebuilt = page.waitForNavigation({ timeout: 30000 });
  second = await t.startLive("tone=0:1000:-1", ["--quiet", "--channels", "2", "--rate", "48828"], 30000,
                             "127.0.0.1:" + port);
  await rebuilt;
  await page.waitForFunction(() => document.querySelector("#rate").textContent.startsWith("48828") &&
    document.body.dataset.stream === "live", { timeout: 20000 });
  const meters = await page.$$eval("#meters .meter", (m) => m.length);
  const toggles = await page.$$eval("#channelToggles input", (m) => m.length);
  t.check(meters === 2 && toggles === 2, `page: rebuilt for 2 channels (${meters} meters, ${toggles} toggles)`);
  t.check(problems.length === 0, "no page error: " + JSON.stringify(problems));
});
