// The live page in a real browser: Debian's chromium, headless, driven by puppeteer-core
// (web/package-lock.json). The simulated bench streams a known tone; the page must load without
// a console error, show the tone's figures, move, mark a loss of the stream, and record a file
// that the analyser measures right.
import fs from "node:fs";
import path from "node:path";
import * as t from "./common.mjs";

const rate = 24414.0625;
// A -1 dBFS tone at 1000 Hz with its third harmonic 100 dB down on channel 0, a 3 kHz tone on
// channel 2, a -80 dBFS tone on channel 4 whose harmonic lies under the noise (its THD is only
// a bound); 640 bytes (10 frames) lost about 8 s into the stream, after the figures are read
// (from the loss until it is settled the page shows none).
const sim = "tone=0:1000:-1,tone=2:3000:-20,tone=4:500:-80,harmonic=3:-100,noise=-125,lose=12800000:640";

const dir = t.workDir("browser");
const live = await t.startLive(sim, ["--record-dir", dir]);
await t.runInBrowser(() => [live], async (browser) => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1600 });
  const problems = t.pageProblems(page);
  page.on("requestfailed", (r) => {
    // The event stream is cut when the page closes; anything else failing is a fault.
    if (!r.url().includes("/api/events")) problems.push("request failed: " + r.url());
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(live.url.replace(/\/$/, ""))) problems.push("request off the server: " + r.url());
  });
  // Every update the page takes, with what the page showed of its figures right after it.
  await page.evaluateOnNewDocument(() => {
    const Native = window.EventSource;
    window.takenUpdates = [];
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (e) => {
          const u = JSON.parse(e.data);
          const taken = {
            figures: u.figures ? { first: u.figures.first_frame, n: u.figures.fft_size * u.figures.averages } : null,
            withheld: u.figures_withheld || null,
            losses: u.losses || [],
          };
          window.takenUpdates.push(taken);
          setTimeout(() => {
            const notice = document.querySelector("#figuresWithheld");
            taken.shown = { notice: notice.hidden ? null : notice.textContent, rows: document.querySelectorAll("#figures tbody tr").length };
          }, 0);
        });
      }
    };
  });
  await page.goto(live.url, { waitUntil: "load" });

  // The figures of the tone, as the page shows them. A loaded machine may have the page withhold
  // figures for a moment (the reader late, a loss not yet ruled out), so each channel's row is
  // read whole, in one step, once it is there.
  const row = async (ch) => {
    const sel = `#figures tbody tr[data-channel="${ch}"]`;
    await page.waitForFunction((s) => document.querySelector(s), { timeout: 30000 }, sel);
    const cells = await page.evaluate((s) => {
      const tr = document.querySelector(s);
      return tr ? Object.fromEntries([...tr.querySelectorAll("td[data-key]")].map((td) => [td.dataset.key, td.textContent])) : null;
    }, sel);
    return cells ?? row(ch);
  };
  const num = (text) => (/^-?[0-9.]+$/.test(text) ? Number(text) : text);
  const r0 = await row(0);
  t.near(num(r0.fundamental_hz), 1000, 0.01, "page: ch0 fundamental Hz");
  t.near(num(r0.fundamental_dbfs), -1, 0.05, "page: ch0 fundamental dBFS");
  t.near(num(r0.thd_db), -100, 1, "page: ch0 THD dB");
  t.check(num(r0.snr_db) > 110, "page: ch0 SNR above 110 dB");
  t.check(!r0.thd_db.startsWith("<"), "page: ch0 THD shown as a measurement: " + r0.thd_db);
  const r2 = await row(2);
  t.near(num(r2.fundamental_hz), 3000, 0.01, "page: ch2 fundamental Hz");
  t.near(num(r2.fundamental_dbfs), -20, 0.05, "page: ch2 fundamental dBFS");
  // A THD that is only a bound reads as one, as the analyser's table has it.
  const r4 = await row(4);
  t.check(r4.thd_db.startsWith("<"), "page: ch4 THD shown as a bound: " + r4.thd_db);
  const meter = await page.$eval("#meter0 .values", (e) => e.textContent);
  t.check(/RMS -1\.0 \/ peak -1\.0 dBFS/.test(meter), "page: ch0 level meter reads -1.0 dBFS: " + meter);

  // It moves: updates keep coming (10 a second on a quiet machine; how many a busy one keeps up
  // is the live benchmark's to measure), the sample count grows with the stream's clock, a
  // free-running scope changes from one update to the next.
  const count = () => page.evaluate(() => Number(document.body.dataset.updates || 0));
  const samples = () => page.$eval("#samples", (e) => Number(e.textContent));
  const u0 = await count();
  const s0 = await samples();
  await t.sleep(2000);
  const perSecond = ((await count()) - u0) / 2;
  t.check(perSecond >= 2, `page: ${perSecond} updates a second`);
  // (the module delivers in reads of 42 ms, the page samples the count at its updates)
  t.near(((await samples()) - s0) / 2, rate, rate * 0.3, "page: samples a second");
  await page.select("#trigger", "free");
  await t.sleep(300);
  const scope = () => page.$eval("#scope canvas", (c) => c.toDataURL());
  const a = await scope();
  await t.sleep(250);
  t.check(a !== (await scope()), "page: the free-running scope moves");
  await page.select("#trigger", "0");
  await page.waitForFunction(() => document.querySelector("#triggered").textContent === "triggered");
  t.check(true, "page: the scope triggers on channel 0");

  // The loss is shown, and no figures the page showed came from a record across it; an update
  // that withheld its figures had the page say why and show none. (A late view thread or a
  // page that fell behind on a loaded machine may pass over the whole window in which they are
  // withheld: then no update withholds them, and no figures are shown of it either.)
  await page.waitForFunction(() => !document.querySelector("#lossBanner").hidden, { timeout: 30000 });
  const banner = await page.$eval("#lossBanner", (e) => e.textContent);
  t.check(/DATA LOST: 1 loss event.*latest (at|between) samples? \d+ \([0-9.]+ s\).*missing/.test(banner),
    "page: the loss banner shows the loss's place in samples and seconds: " + banner);
  await page.waitForFunction(() => document.querySelector("#figuresWithheld").hidden &&
    document.querySelector('#figures tbody tr[data-channel="0"]'), { timeout: 30000 });
  await t.sleep(200);
  const taken = await page.evaluate(() => window.takenUpdates);
  const loss = taken.flatMap((u) => u.losses)[0];
  t.check(loss && Number.isInteger(loss.sample_index), "the page was told of the loss: " + JSON.stringify(loss));
  const lossFrom = Math.min(loss.sample_index, ...(loss.measured_over ?? []));
  const lossTo = Math.max(loss.last_sample_index, ...(loss.measured_over ?? []));
  const across = taken.filter((u) => u.figures && u.figures.first < lossTo && u.figures.first + u.figures.n > lossFrom);
  t.check(across.length === 0, `page: none of ${taken.length} updates gave figures of a record across the loss at ` +
    `${lossFrom}..${lossTo}: ${JSON.stringify(across.slice(0, 3))}`);
  const withheld = taken.filter((u) => u.withheld && u.shown);
  t.check(withheld.every((u) => u.shown.rows === 0 && u.shown.notice === "No figures for the latest record: " + u.withheld + "."),
    `page: each of ${withheld.length} updates that withheld its figures showed none and said why: ` +
    JSON.stringify(withheld.find((u) => u.shown.rows !== 0 || !u.shown.notice) ?? null));
  if (withheld.some((u) => /the stream may have lost data/.test(u.withheld))) {
    t.check(true, "page: figures withheld while the loss was weighed");
  } else {
    console.log("note: the page passed over the updates that withheld figures across the loss (a loaded machine)");
  }
  await page.click("#lossAck");
  t.check(await page.$eval("#lossBanner", (e) => e.hidden), "page: the banner is acknowledged");
  t.check((await page.$$eval("#losses li:not(.none)", (l) => l.length)) === 1, "page: one loss event listed");
  t.near(num((await row(0)).fundamental_dbfs), -1, 0.05, "page: the figures are back after the loss");
  // The table is updated in place: a cell lives on from one update to the next (what the user
  // selects in it stays selected). Figures withheld meanwhile (a late reader on a loaded machine)
  // empty the table, so such a window is tried again.
  let keptInPlace = null;
  for (let attempt = 0; attempt < 5 && keptInPlace === null; attempt++) {
    await row(0);
    await page.evaluate(() => {
      window.withheldSeen = false;
      const w = document.querySelector("#figuresWithheld");
      window.withheldWatch?.disconnect();
      window.withheldWatch = new MutationObserver(() => { if (!w.hidden) window.withheldSeen = true; });
      window.withheldWatch.observe(w, { attributes: true });
      const td = document.querySelector('#figures tbody tr[data-channel="0"] td[data-key="snr_db"]');
      if (td) td.dataset.mark = "kept"; else window.withheldSeen = true;
    });
    const updatesBefore = await page.evaluate(() => Number(document.body.dataset.updates));
    await page.waitForFunction((n) => Number(document.body.dataset.updates) >= n + 5, {}, updatesBefore);
    const seen = await page.evaluate(() => {
      window.withheldWatch.disconnect();
      const td = document.querySelector('#figures tbody tr[data-channel="0"] td[data-key="snr_db"]');
      return { withheld: window.withheldSeen || !td, kept: td?.dataset.mark === "kept" };
    });
    if (!seen.withheld) keptInPlace = seen.kept;
  }
  t.check(keptInPlace === true, "page: the figures table is updated in place");
  // The view is shared: settings another client makes show in this page's controls.
  const other = await t.postJson(live.url + "api/view", { fft_size: 4096, window: "hann" });
  t.check(other.status === 200, "a script changes the shared view");
  await page.waitForFunction(() => document.querySelector("#fftSize").value === "4096" &&
    document.querySelector("#window").value === "hann", { timeout: 10000 });
  t.check(true, "page: its controls show the settings another client made");
  await page.select("#window", "bh7");

  // Controls reach the analysis: a larger FFT shows in the figures the API gives.
  await page.select("#fftSize", "16384");
  await t.waitFor("fft_size 16384", async () => (await t.getJson(live.url + "api/figures")).json.fft_size === 16384);
  t.check(true, "page: the FFT size control changes the analysis");
  await page.$eval("#show1", (b) => b.click());
  t.check((await page.$('#figures tbody tr[data-channel="1"]')) === null, "page: a hidden channel leaves the table");

  // A recording from the page, measured by the analyser.
  await page.$eval("#recName", (e) => (e.value = ""));
  await page.type("#recName", "page.wav");
  await page.select("#recMode", "samples");
  await page.$eval("#recLength", (e) => (e.value = ""));
  await page.type("#recLength", "65536");
  await page.click("#recStart");
  await page.waitForFunction(() => /^last: page\.wav, 65536 samples, 0 losses/.test(document.querySelector("#recState").textContent), { timeout: 30000 });
  t.check(true, "page: the recording's progress ends with 65536 samples");
  const file = path.join(dir, "page.wav");
  const sidecar = JSON.parse(fs.readFileSync(file + ".json", "utf8"));
  t.check(sidecar.samplesWritten === 65536 && sidecar.losses.length === 0, "sidecar: 65536 samples, no loss");
  const figures = t.analyse(file);
  const ch0 = figures.channels[0];
  t.near(ch0.fundamental_hz, 1000, 0.001, "analyser: ch0 fundamental Hz");
  t.near(ch0.fundamental_dbfs, -1, 0.01, "analyser: ch0 fundamental dBFS");
  t.near(ch0.thd_db, -100, 0.5, "analyser: ch0 THD dB");
  t.near(figures.channels[2].fundamental_dbfs, -20, 0.01, "analyser: ch2 fundamental dBFS");
  const fit = t.toneResidualDbfs(file, 0, 1000, rate);
  t.check(fit.db < -110, `numpy: ch0 stays on one sine over the whole file (residual ${fit.db.toFixed(1)} dBFS)`);

  t.check(problems.length === 0, "no console error or failed request: " + JSON.stringify(problems));

  // The analyser's report of that file draws its spectra with the page's plotting code: one
  // zoomable chart per channel, titled with it, read with the cursor; the sidecar as a table.
  const report = path.join(dir, "page.html");
  t.analyse(file, ["--report", report]);
  const reportPage = await browser.newPage();
  const reportProblems = [];
  reportPage.on("console", (m) => m.type() === "error" && reportProblems.push(m.text()));
  reportPage.on("pageerror", (e) => reportProblems.push(e.message));
  reportPage.on("request", (r) => !r.url().startsWith("file:") && reportProblems.push("fetched " + r.url()));
  await reportPage.setViewport({ width: 1200, height: 1000 });
  await reportPage.goto("file://" + report, { waitUntil: "load" });
  const titles = await reportPage.$$eval("#spectra-interactive .u-title", (l) => l.map((e) => e.textContent));
  t.check(titles.length === 8 && titles.every((x, i) => x.startsWith("Channel " + i + " ")), "report: a chart per channel, titled: " + titles[0]);
  t.check(await reportPage.$eval("#spectra-static", (e) => getComputedStyle(e).display === "none"), "report: the SVG spectra give way to the charts");
  const recordedBy = await reportPage.$eval("#recording", (e) => e.textContent);
  t.check(/recorded by\s*adcboard-live/.test(recordedBy) && /losses\s*none/.test(recordedBy), "report: the recording's details as a table");
  const over = await reportPage.$("#uplot-spectrum-0 .u-over");
  await over.scrollIntoView();
  const box = await over.boundingBox();
  const readHz = async () => {
    await reportPage.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
    return reportPage.$eval("#uplot-spectrum-0 .u-legend .u-series:first-child .u-value", (e) => parseFloat(e.textContent));
  };
  const before = await readHz();
  const level = await reportPage.$eval("#uplot-spectrum-0 .u-legend .u-series:nth-child(2) .u-value", (e) => e.textContent);
  t.check(before > 0 && / dB$/.test(level), `report: the cursor reads ${before} Hz, ${level}`);
  await reportPage.mouse.move(box.x + box.width * 0.1, box.y + box.height / 2);
  await reportPage.mouse.down();
  await reportPage.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2, { steps: 5 });
  await reportPage.mouse.up();
  const after = await readHz();
  t.check(after < before / 2, `report: a drag zooms in (${before} Hz at the same point before, ${after} Hz after)`);
  t.check(reportProblems.length === 0, "report: no console error, nothing fetched: " + JSON.stringify(reportProblems));
  await reportPage.close();

  // A phone-sized window: nothing scrolls sideways.
  const narrow = await browser.newPage();
  await narrow.setViewport({ width: 420, height: 900 });
  await narrow.goto(live.url, { waitUntil: "load" });
  await narrow.waitForFunction(() => document.querySelector('#figures tbody tr[data-channel="0"]'), { timeout: 30000 });
  const widths = await narrow.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  t.check(widths[0] <= widths[1], `page: at 420 px nothing scrolls sideways (${widths[0]} px of content in ${widths[1]})`);
  await narrow.close();

  // A name the server refuses shows its reason on the page (the browser logs the 400 itself).
  await page.click("#recStart");
  await page.waitForFunction(() => /^refused: .*exists/.test(document.querySelector("#recError").textContent));
  t.check(true, "page: an existing name is refused with the server's reason");
  t.check(problems.length === 1 && /400/.test(problems[0]), "only the refusal's 400 logged: " + JSON.stringify(problems));
});
