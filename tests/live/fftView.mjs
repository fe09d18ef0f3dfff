// The live page's spectrum in a real browser (Debian's chromium, headless, driven by
// puppeteer-core): at every FFT size the peak read-out gives a -1 dBFS tone at 1000 Hz its
// frequency and level, and the cursor reads the bin under it; a zoom shows every bin; the
// exported CSV holds the points the API gives, the exported PNG is a PNG; a frozen plot stays.
import fs from "node:fs";
import path from "node:path";
import * as t from "./common.mjs";

const rate = 24414.0625;
// Channel 0: 1000 Hz, between bins at most FFT sizes (0.46 bins off at 8192). Channel 1: on a
// bin of every size (42 bins of 1024), where the bin itself must read the tone's level.
const onBin = (42 * rate) / 1024;
const sim = `tone=0:1000:-1,tone=1:${onBin}:-1,noise=-125`;

const dir = t.workDir("spectrum");
const downloads = path.join(dir, "downloads");
fs.mkdirSync(downloads);
const live = await t.startLive(sim, ["--record-dir", dir]);
await t.runInBrowser(() => [live], async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1600 });
  const problems = t.pageProblems(page);
  const cdp = await browser.target().createCDPSession();
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  await page.goto(live.url, { waitUntil: "load" });

  const readout = (ch) =>
    page.evaluate((c) => {
      const tr = document.querySelector(`#spectrumReadout tbody tr[data-channel="${c}"]`);
      return tr ? Object.fromEntries([...tr.querySelectorAll("td[data-key]")].map((td) => [td.dataset.key, td.textContent])) : null;
    }, ch);
  // The plot shows the spectrum of `n` points over [from, to] once its resolution line says so.
  const shows = (binHz, what) =>
    page.waitForFunction((s) => document.querySelector("#specRes").textContent.includes(s), { timeout: 30000 }, binHz.toFixed(3) + " Hz" + what);
  const zoom = async (from, to) => {
    await page.$eval("#specFrom", (e, v) => (e.value = v), String(from));
    await page.$eval("#specTo", (e, v) => (e.value = v), String(to));
    await page.click("#specZoom");
  };
  // Moves the mouse to `hz` on the plot's logarithmic axis over [from, to].
  const hover = async (hz, from, to) => {
    const box = await page.$eval("#spectrum .u-over", (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const x = box.left + (box.width * Math.log(hz / from)) / Math.log(to / from);
    await page.mouse.move(x, box.top + box.height / 2);
  };

  await page.waitForSelector('#spectrumReadout tbody tr[data-channel="0"]', { timeout: 30000 });
  for (let n = 1024; n <= 65536; n *= 2) {
    await page.select("#fftSize", String(n));
    const binHz = rate / n;
    const k = Math.round(1000 / binHz);
    await shows(binHz, ", " + binHz.toFixed(3) + " to ");
    // The peak: the bin nearest 1000 Hz, and the tone over its lobe at 1000.0 Hz and -1 dBFS.
    const r0 = await readout(0);
    t.check(r0.bin_hz === (k * binHz).toFixed(3), `N=${n}: the peak bin is the one nearest 1000 Hz: ${r0.bin_hz}`);
    t.near(Number(r0.peak_hz), 1000, 0.05, `N=${n}: the peak read-out's frequency`);
    t.check(Number(r0.peak_hz).toFixed(1) === "1000.0", `N=${n}: the peak reads 1000.0 Hz`);
    t.near(Number(r0.peak_dbfs), -1, 0.1, `N=${n}: the peak read-out's level`);
    const r1 = await readout(1);
    t.near(Number(r1.bin_dbfs), -1, 0.1, `N=${n}: a tone on a bin reads its level at the bin`);

    // The cursor, zoomed to a few bins either side: the bin under it and the level sent.
    const from = 1000 - 6 * binHz;
    const to = 1000 + 6 * binHz;
    await zoom(from, to);
    await shows(binHz, ", " + (Math.floor(from / binHz) * binHz).toFixed(3) + " to ");
    await hover(k * binHz, from, to);
    const c0 = await readout(0);
    t.check(c0.cursor_hz === (k * binHz).toFixed(3), `N=${n}: the cursor reads the bin nearest 1000 Hz: ${c0.cursor_hz}`);
    t.check(c0.delta_db === "0.0" && c0.delta_hz === "0.000", `N=${n}: the cursor on the peak is 0 dB and 0 Hz from it: ${c0.delta_db} ${c0.delta_hz}`);
    await hover(onBin, from, to);
    const c1 = await readout(1);
    t.check(c1.cursor_hz === onBin.toFixed(3), `N=${n}: the cursor reads the tone's bin: ${c1.cursor_hz}`);
    t.near(Number(c1.cursor_dbfs), -1, 0.1, `N=${n}: the cursor reads the level of a tone on a bin`);
    await page.click("#specFull");
  }

  // Zoomed to 900-1100 Hz at 65536: every bin, 0.37 Hz apart, as the API gives them.
  const n = 65536;
  const binHz = rate / n;
  await zoom(900, 1100);
  await shows(binHz, ", " + (Math.floor(900 / binHz) * binHz).toFixed(3) + " to ");
  const text = await page.$eval("#specRes", (e) => e.textContent);
  t.check(/ 1 bin\(s\) each/.test(text), "zoomed: one bin a point: " + text);
  await page.click("#specFreeze");
  t.check(await page.$eval("#frozen", (e) => !e.hidden), "frozen: the indicator shows");
  const frozenCanvas = await page.$eval("#spectrum canvas", (c) => c.toDataURL());
  const updates = () => page.evaluate(() => Number(document.body.dataset.updates || 0));
  const u0 = await updates();
  await t.sleep(800);
  t.check((await updates()) > u0, "frozen: updates still arrive");
  t.check(frozenCanvas === (await page.$eval("#spectrum canvas", (c) => c.toDataURL())), "frozen: the plot stays");

  const fileOf = (name) => t.waitFor(name, () => fs.existsSync(path.join(downloads, name)) && fs.statSync(path.join(downloads, name)).size > 0, 10000);
  await page.click("#specCsv");
  await fileOf("spectrum.csv");
  const lines = fs.readFileSync(path.join(downloads, "spectrum.csv"), "utf8").trim().split("\n");
  t.check(/^frequency_hz,ch0_dbfs,ch1_dbfs/.test(lines[0]), "CSV: a header row: " + lines[0]);
  // An empty cell: no point of that channel at that frequency.
  const parse = (l) => l.split(",").map((v) => (v === "" ? NaN : Number(v)));
  const rows = lines.slice(1).map(parse);
  const api = (await t.getJson(live.url.replace(/\/$/, "") + "/api/spectrum?from_hz=900&to_hz=1100")).json;
  const apiRows = api.traces[0]
    .map((v, i) => [(api.first_bin + i) * api.bin_hz, v / 10, api.traces[1][i] / 10])
    .filter((r) => r[0] >= 900 && r[0] <= 1100);
  t.check(api.bins_per_point === 1 && Math.abs(api.bin_hz - binHz) < 1e-12, "API: every bin of the range");
  t.check(rows.length === apiRows.length && rows.length > 500, `CSV: ${rows.length} rows, the API's bins in range ${apiRows.length}`);
  let worstHz = 0;
  let worstDb = 0;
  rows.forEach((r, i) => {
    worstHz = Math.max(worstHz, Math.abs(r[0] - apiRows[i][0]));
    if (i > 0) worstHz = Math.max(worstHz, Math.abs(r[0] - rows[i - 1][0] - binHz));
    // The tone's bins stay put from one record to the next; the noise's do not.
    for (const c of [1, 2]) if (apiRows[i][c] > -100) worstDb = Math.max(worstDb, Math.abs(r[c] - apiRows[i][c]));
  });
  t.check(worstHz < 1e-5, "CSV: each row at the API's bin, one bin apart: worst " + worstHz + " Hz");
  t.check(worstDb <= 0.1, "CSV: the tones' bins at the API's levels: worst " + worstDb.toFixed(2) + " dB");
  const top = rows.reduce((a, r) => (r[1] > a[1] ? r : a));
  t.near(top[0], Math.round(1000 / binHz) * binHz, 1e-5, "CSV: channel 0's highest row at the bin nearest 1000 Hz");

  await page.click("#specPng");
  await fileOf("spectrum.png");
  const png = fs.readFileSync(path.join(downloads, "spectrum.png"));
  t.check(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), "PNG: a PNG file");
  t.check(png.readUInt32BE(16) > 200 && png.readUInt32BE(20) > 100, `PNG: ${png.readUInt32BE(16)} x ${png.readUInt32BE(20)} pixels`);

  // Thawed, with peak hold over the whole band: each point keeps its highest level, so the
  // held noise floor stands above a single spectrum's.
  await page.click("#specFreeze");
  await page.click("#specFull");
  await page.select("#fftSize", "8192");
  await shows(rate / 8192, ", " + (rate / 8192).toFixed(3) + " to ");
  await page.click("#specHold");
  await t.sleep(2000);
  await page.click("#specFreeze");
  fs.rmSync(path.join(downloads, "spectrum.csv"));
  await page.click("#specCsv");
  await fileOf("spectrum.csv");
  const held = fs.readFileSync(path.join(downloads, "spectrum.csv"), "utf8").trim().split("\n").slice(1).map(parse);
  const fresh = (await t.getJson(live.url.replace(/\/$/, "") + "/api/spectrum")).json;
  let above = 0;
  let points = 0;
  for (const r of held) {
    const bin = Math.round(r[0] / fresh.bin_hz);
    const i = Math.floor((bin - fresh.first_bin) / fresh.bins_per_point);
    if (Number.isNaN(r[3]) || fresh.first_bin + i * fresh.bins_per_point + fresh.offsets[2][i] !== bin) continue;
    points++;
    if (r[3] >= fresh.traces[2][i] / 10) above++;
  }
  t.check(points > 100 && above > 0.85 * points, `peak hold: ${above} of ${points} held noise points at or above a fresh spectrum's`);

  t.check(problems.length === 0, "no console errors: " + problems.join("; "));
});
