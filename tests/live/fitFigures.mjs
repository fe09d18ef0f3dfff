// The sine fit, noise in volts, intermodulation and matching on the page (Chromium, headless),
// against the simulated bench's truths: channels 0 and 1 carry one 1000 Hz tone, channel 1
// 0.5 dB lower and 2000 ns late; channel 2 a SMPTE two-tone test (60 Hz and 7 kHz, 4:1) through
// a second-order nonlinearity; white noise at -125 dBFS on every input, a full scale of 2.5 V.
// A second bench without --full-scale gives the noise density in dBFS/Hz instead of volts.
import fs from "node:fs";
import path from "node:path";
import * as t from "./common.mjs";

const words = "tone=0:1000:-1,tone=1:1000:-1,gain=1:-0.5,delay=1:2000,tone=2:60:-3.5," +
  "tone=2:7000:-15.5,poly=2:-70,noise=-125";
const work = t.workDir("fitFigures");
const volts = await t.startLive(words, ["--quiet", "--full-scale", "2.5", "--reference", "0", "--record-dir", work]);
let plain = null;
await t.runInBrowser(() => [volts, plain], async (browser) => {
  const page = await browser.newPage();
  const problems = t.pageProblems(page);
  await page.goto(volts.url, { waitUntil: "load" });
  await page.waitForFunction(() => document.querySelector('#matching tbody tr[data-channel="1"]') &&
    document.querySelector('#imd tbody tr[data-channel="2"]') &&
    document.querySelector('#figures tbody tr[data-channel="0"] td[data-key="fit_enob_bits"]'), { timeout: 30000 });
  const headings = await page.$$eval("#figures thead th", (l) => l.map((h) => h.textContent));
  t.check(headings.includes("ENOB bits") && headings.includes("fit ENOB bits") &&
    headings.includes("noise \u00b5V rms") && headings.includes("noise nV/\u221aHz") &&
    !headings.includes("noise dBFS/Hz"), "page: fit ENOB beside ENOB, noise in \u00b5V and nV/\u221aHz: " + headings.join(", "));
  const fitTitle = await page.$$eval("#figures thead th", (l) => l.find((h) => h.textContent === "fit ENOB bits").title);
  t.check(/sine fit.*IEEE 1241/.test(fitTitle), "page: the fit ENOB is labelled as the sine fit's: " + fitTitle);
  const cell = (table, ch, key) => page.$eval(`#${table} tbody tr[data-channel="${ch}"] td[data-key="${key}"]`, (td) => Number(td.textContent));

  // The page against the API's own figures, and both against the truths.
  const f = (await t.getJson(volts.url + "api/figures")).json;
  const c0 = f.channels[0];
  t.check(f.full_scale_from === "option" && c0.noise.full_scale_volts === 2.5, "api: the full scale is the option's");
  t.near(c0.sine_fit.enob_bits, c0.enob_bits, 0.1, "api: the fit's ENOB against the FFT's on a pure tone over white noise");
  t.near(await cell("figures", 0, "fit_enob_bits"), c0.sine_fit.enob_bits, 0.05, "page: channel 0's fit ENOB");
  // -125 dBFS of noise (RMS, a full-scale sine's RMS being 0 dBFS) and the 24-bit quantisation's,
  // on a 2.5 V full scale: 0.994 and 0.086 uV, 0.998 uV together; over 12207 Hz, 9.03 nV/sqrt(Hz).
  const trueUv = Math.hypot(2.5e6 * Math.pow(10, -125 / 20) / Math.SQRT2, 2.5e6 * Math.pow(2, -23) / Math.sqrt(12));
  t.near(await cell("figures", 0, "noise_uv"), trueUv, 0.08 * trueUv, "page: channel 0's noise in \u00b5V rms");
  t.near(await cell("figures", 0, "noise_density_nv"), 1000 * trueUv / Math.sqrt(24414.0625 / 2), 0.1 * 1000 * trueUv / Math.sqrt(12207), "page: channel 0's noise density in nV/\u221aHz");

  // Matching: channel 1 against channel 0, updated live.
  t.near(await cell("matching", 1, "gain_db"), -0.5, 0.01, "page: channel 1's gain against channel 0");
  t.near(await cell("matching", 1, "delay_ns"), 2000, 5, "page: channel 1's delay against channel 0");
  t.near(await cell("matching", 1, "phase_deg"), -360 * 1000 * 2000e-9, 0.002, "page: channel 1's phase");
  t.check(/against channel 0 at 1000\.0\d\d Hz/.test(await page.$eval("#matchingNote", (e) => e.textContent)), "page: the reference and its frequency");
  t.check((await page.$('#matching tbody tr[data-channel="2"]')) === null, "page: the two-tone channel is not matched");

  // IMD: channel 2 as SMPTE, its products against the nonlinearity's truth: a_2 = 2 x 10^(-70/20),
  // f2 +- f1 each a_2 A1 A2 against f2's A2, so a_2 A1 (A1 = 10^(-3.5/20)).
  const imdRows = await page.$$eval('#imd tbody tr[data-channel="2"]', (l) => l.map((tr) => [...tr.cells].map((c) => c.textContent)));
  t.check(imdRows.length >= 4 && imdRows.every((r) => r[1] === "SMPTE" && Math.abs(Number(r[2]) - 60) < 0.05 && Math.abs(Number(r[3]) - 7000) < 0.05),
    "page: channel 2's IMD table: SMPTE, f1 60 Hz, f2 7000 Hz: " + JSON.stringify(imdRows[0]));
  const secondOrder = 20 * Math.log10(2 * Math.pow(10, -70 / 20) * Math.pow(10, -3.5 / 20));
  for (const label of ["f2-f1", "f2+f1"]) {
    const r = imdRows.find((row) => row[4] === label);
    t.near(r && Number(r[6]), secondOrder, 0.3, `page: channel 2's ${label} product in dB`);
  }
  t.check((await page.$('#imd tbody tr[data-channel="0"]')) === null, "page: a one-tone channel has no IMD rows");

  // The matching table is updated in place: a cell lives on across updates.
  await page.$eval('#matching tbody tr[data-channel="1"] td[data-key="gain_db"]', (td) => { td.dataset.mark = "kept"; });
  const before = await page.evaluate(() => Number(document.body.dataset.updates));
  await page.waitForFunction((n) => Number(document.body.dataset.updates) >= n + 12, { timeout: 10000 }, before);
  t.check(await page.$eval('#matching tbody tr[data-channel="1"] td[data-key="gain_db"]', (td) => td.dataset.mark === "kept"),
    "page: the matching table is updated in place");
  t.check(problems.length === 0, "page: no console error: " + JSON.stringify(problems));

  // A recording through the API carries the full scale in its sidecar, as adcboard-record's.
  const rec = await t.postJson(volts.url + "api/record", { output: "fs.wav", samples: 2000 });
  t.check(rec.status === 200, "a recording through the API starts: " + JSON.stringify(rec.json));
  await t.waitFor("the recording's end", async () => (await t.getJson(volts.url + "api/status")).json.recording.last?.output === "fs.wav");
  const sidecar = JSON.parse(fs.readFileSync(path.join(work, "fs.wav.json"), "utf8"));
  t.check(sidecar.fullScaleVolts === 2.5, "the recording's sidecar has fullScaleVolts 2.5: " + sidecar.fullScaleVolts);

  // Without a full scale: the density in dBFS/Hz, no volts.
  plain = await t.startLive("tone=0:1000:-1,noise=-125", ["--quiet"]);
  const other = await browser.newPage();
  await other.goto(plain.url, { waitUntil: "load" });
  await other.waitForFunction(() => document.querySelector('#figures tbody tr[data-channel="0"] td[data-key="noise_density_dbfs"]'), { timeout: 30000 });
  const plainHeadings = await other.$$eval("#figures thead th", (l) => l.map((h) => h.textContent));
  t.check(plainHeadings.includes("noise dBFS/Hz") && !plainHeadings.includes("noise \u00b5V rms"),
    "page without --full-scale: noise density in dBFS/Hz, no volts: " + plainHeadings.join(", "));
  // -125 dBFS over 12207 Hz, and the quantisation's: about -165.9 dBFS/Hz.
  const density = 10 * Math.log10(Math.pow(trueUv / 2.5e6, 2) * 2 / 12207.03125);
  t.near(Number(await other.$eval('#figures tbody tr[data-channel="0"] td[data-key="noise_density_dbfs"]', (td) => td.textContent)),
    density, 0.5, "page: channel 0's noise density in dBFS/Hz");
});
