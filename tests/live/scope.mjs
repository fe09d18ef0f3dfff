// The live page's scope in a real browser (Debian's chromium, headless, driven by puppeteer-core)
// against the simulated bench: a -60 dBFS tone fills the plot on an automatic vertical scale and
// on a fixed one of -60 dBFS, is a flat line on 0 dBFS; the trigger's controls reach the server,
// whose traces carry the samples' full 24 bits and put the crossing where they say.
import * as t from "./common.mjs";

const rate = 24414.0625;
// Channel 0: 1000 Hz at -60 dBFS (a peak of 8389 codes); channel 3 the noise alone (-125 dBFS,
// a few codes), which a trace cut to 16 bits would show as zero.
const sim = "tone=0:1000:-60,tone=1:250:-6,noise=-125";

// One update of the event stream, read by node itself.
async function nextUpdate(url, accept = () => true) {
  const seen = await t.readEvents(url, accept);
  return seen[seen.length - 1].u;
}

const live = await t.startLive(sim, []);
await t.runInBrowser(() => [live], async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 1400 });
  const problems = [];
  page.on("console", (m) => (m.type() === "error" || m.type() === "warning") && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(live.url, { waitUntil: "load" });
  await page.waitForFunction(() => Number(document.body.dataset.updates) > 2, { timeout: 30000 });
  // Only channel 0 drawn: its colour is then the only trace's in the plot.
  for (let c = 1; c < 8; c++) await page.$eval("#show" + c, (b) => b.click());

  // The trigger's controls reach the shared view.
  await page.select("#trigger", "0");
  await page.select("#scopeMs", "5");
  await page.select("#triggerSlope", "falling");
  // Focused first: the page leaves alone a control its user is on.
  const typeInto = async (id, text) => {
    await page.focus(id);
    await page.$eval(id, (e) => (e.value = ""));
    await page.type(id, text);
    await page.$eval(id, (e) => e.dispatchEvent(new Event("change")));
  };
  await typeInto("#triggerLevel", "-0.0005");
  await typeInto("#preTrigger", "50");
  let v = null;
  const view = await t.waitFor("the view's trigger settings", async () => {
    v = (await t.getJson(live.url + "api/view")).json;
    return v.trigger_slope === "falling" && v.trigger_level === -0.0005 && v.pre_trigger_percent === 50 &&
      v.scope_ms === 5 && v.trigger_channel === 0 ? v : null;
  }, 10000).catch((e) => {
    throw new Error(e.message + ": " + JSON.stringify(v));
  });
  t.check(true, "page: trigger channel, slope, level, pre-trigger and window reach GET /api/view: " + JSON.stringify(view));
  await page.waitForFunction(() => document.querySelector("#triggered").textContent === "triggered", { timeout: 10000 });
  t.check(true, "page: the -60 dBFS tone triggers at -0.0005 FS");

  // The server's trace: every sample of the 5 ms window, to the code, the falling crossing of
  // -0.0005 FS (-4194 codes) at the pre-trigger place.
  const u = await nextUpdate(live.url, (x) => x.scope && x.scope.triggered && x.settings.scope_ms === 5 && x.settings.pre_trigger_percent === 50 && x.settings.trigger_slope === "falling");
  const sc = u.scope;
  const level = -0.0005 * 8388608;
  t.check(sc.samples === Math.round(0.005 * rate) && sc.samples_per_group === 1 && sc.traces[0].length === sc.samples,
    `events: every sample of the 5 ms window (${sc.samples})`);
  t.near(sc.pre_trigger, sc.samples / 2, 1, "events: the trigger half-way through the window");
  const tr = sc.traces[0];
  t.check(tr[sc.pre_trigger - 1] > level && tr[sc.pre_trigger] <= level,
    `events: a falling crossing of ${level} codes at the trigger (${tr[sc.pre_trigger - 1]}, ${tr[sc.pre_trigger]})`);
  const peak = Math.max(...tr.map(Math.abs));
  t.near(peak, 8389, 60, "events: the -60 dBFS tone's peak in codes");
  t.check(tr.some((v) => v % 256 !== 0), "events: the tone's codes below 256 arrive");
  const noise = sc.traces[3];
  t.check(noise.some((v) => v !== 0) && Math.max(...noise.map(Math.abs)) < 200,
    "events: channel 3's noise of a few codes arrives: " + noise.slice(0, 8).join(","));

  // Per row of the plot's canvas: the pixels of channel 0's colour (uPlot's first, #1f77b4,
  // drawn solid enough) and of grey #888 (a line between two pixel rows is drawn half
  // transparent in both; the grid is black at a few percent).
  const plotRows = () => page.evaluate(() => {
    const canvas = document.querySelector("#scope canvas");
    const over = document.querySelector("#scope .u-over").getBoundingClientRect();
    const box = canvas.getBoundingClientRect();
    const k = canvas.width / box.width;
    const left = Math.round((over.left - box.left) * k);
    const top = Math.round((over.top - box.top) * k);
    const w = Math.round(over.width * k);
    const h = Math.round(over.height * k);
    const px = canvas.getContext("2d").getImageData(left, top, w, h).data;
    const near = (i, rgb, d) => rgb.every((v, j) => Math.abs(px[i + j] - v) < d);
    const rows = { width: w, trace: [], grey: [] };
    for (let y = 0; y < h; y++) {
      let trace = 0;
      let grey = 0;
      for (let x = 0; x < w; x++) {
        const i = (y * w + x) * 4;
        if (px[i + 3] > 200 && near(i, [31, 119, 180], 40)) trace++;
        if (px[i + 3] > 60 && near(i, [136, 136, 136], 24)) grey++;
      }
      rows.trace.push(trace);
      rows.grey.push(grey);
    }
    return rows;
  });
  // The part of the plot's height that channel 0's colour spans.
  const extent = async () => {
    const rows = (await plotRows()).trace;
    const lo = rows.findIndex((n) => n > 0);
    return lo < 0 ? 0 : (rows.findLastIndex((n) => n > 0) - lo + 1) / rows.length;
  };
  const settle = () => page.evaluate(() => new Promise((r) => {
    const n = Number(document.body.dataset.updates);
    const wait = () => (Number(document.body.dataset.updates) >= n + 2 ? r() : setTimeout(wait, 50));
    wait();
  }));
  await settle();
  const auto = await extent();
  const autoScale = await page.$eval("#scaleNow0", (e) => e.textContent);
  t.check(auto > 0.5, `page: on the automatic scale (${autoScale}) the -60 dBFS tone spans ${(auto * 100).toFixed(0)}% of the plot`);
  t.check(/\((-5[6-8]) dBFS\)/.test(autoScale), "page: the automatic scale fits the tone's peak: " + autoScale);
  await page.select("#scale0", "0");
  await settle();
  const flat = await extent();
  t.check(flat < 0.05, `page: on ±0 dBFS the tone is a flat line (${(flat * 100).toFixed(1)}% of the plot)`);
  await page.select("#scale0", "-60");
  await settle();
  const fixed = await extent();
  t.check(fixed > 0.8, `page: on a fixed ±-60 dBFS the tone spans ${(fixed * 100).toFixed(0)}% of the plot`);
  t.check((await page.$eval("#scaleNow0", (e) => e.textContent)).includes("(-60 dBFS)"), "page: the fixed scale is said");
  // The trigger level, -0.0005 FS on channel 0's ±0.001 FS: a grey line a quarter of the way up.
  const levelRow = await plotRows().then((rows) => {
    const most = Math.max(...rows.grey);
    return { at: rows.grey.indexOf(most) / rows.grey.length, share: most / rows.width };
  });
  t.check(levelRow.share > 0.3 && Math.abs(levelRow.at - 0.75) < 0.03,
    `page: the trigger level is drawn at ${(levelRow.at * 100).toFixed(1)}% of the plot's height (75% expected), across ${(levelRow.share * 100).toFixed(0)}% of it`);

  // A window of a second: decimated, the tone's envelope still fills the plot.
  await page.select("#scopeMs", "1000");
  await t.waitFor("a 1 s window", async () => (await t.getJson(live.url + "api/view")).json.scope_ms === 1000);
  const long = await nextUpdate(live.url, (x) => x.scope && x.scope.samples > 20000);
  t.check(long.scope.samples_per_group > 1 && long.scope.traces[0].length <= 512,
    `events: a 1 s window in ${long.scope.traces[0].length} points, groups of ${long.scope.samples_per_group}`);
  t.near(Math.max(...long.scope.traces[0]), 8389, 60, "events: the 1 s window keeps the tone's peaks");
  await settle();
  await settle();
  const envelope = await extent();
  t.check(envelope > 0.8, `page: the 1 s window's envelope spans ${(envelope * 100).toFixed(0)}% of the plot`);

  // Refused settings leave the view as it was.
  const bad = await t.postJson(live.url + "api/view", { trigger_level: 2 });
  t.check(bad.status === 400 && /trigger_level/.test(bad.json.error), "a level beyond full scale is refused: " + JSON.stringify(bad.json));
  t.check((await t.getJson(live.url + "api/view")).json.trigger_level === -0.0005, "the refused level changed nothing");
  t.check(problems.length === 0, "no console error: " + JSON.stringify(problems));
});
