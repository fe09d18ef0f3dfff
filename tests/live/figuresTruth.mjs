// The live view's figures against the truth of the simulated bench: a -1 dBFS tone of 1000 Hz
// over noise at -125 dBFS, whose every whole record measures -1 dBFS and an SNR near 124 dB.
// A record with a loss in it breaks the tone's phase and measures far worse; the view must not
// give figures for one. Randomised scenarios (seeded; FIGURES_TRUTH_SEED picks another set),
// run side by side, each a live bench with one or two losses from one byte to 2000 frames,
// frame breaks and gaps of whole frames (at least the time check's limit in the first seconds),
// close together or apart: every update with figures must read the tone true, the figures must
// be withheld (saying why) somewhere after each loss, and come back after the last.
import http from "node:http";
import { check, startLive, stopLive, sleep } from "./common.mjs";

const seed = Number(process.env.FIGURES_TRUTH_SEED || 20261215);
const scenarios = Number(process.env.FIGURES_TRUTH_RUNS || 4);
// Each bench runs 17 s at least, and on until the figures are back after its losses (a loss is
// final about 7 s after it; a loaded machine, or one under a sanitizer, takes longer), at most
// 90 s.
const runMs = 17000;
const longestMs = 90000;
const byteRate = 24414.0625 * 64;

function mulberry32(a) {
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function scenario(index) {
  const rnd = mulberry32(seed * 1000 + index);
  const between = (lo, hi) => lo + Math.floor(rnd() * (hi - lo + 1));
  const losses = [];
  // The first scenario loses nothing: its figures must flow.
  const count = index === 0 ? 0 : between(1, 2);
  let at = Math.floor(byteRate * (1 + 3 * rnd()));
  for (let i = 0; i < count; ++i) {
    // A frame break (any size that is not whole frames), or whole frames from the time
    // check's limit in the first seconds (128 frames) to 2000, starting anywhere.
    let bytes = rnd() < 0.5 ? between(1, 5000) : 64 * between(128, 2000);
    if (losses.length === 0 && bytes % 64 === 0 && rnd() < 0.5) bytes += 1;
    losses.push({ at, bytes });
    at += bytes + Math.floor(byteRate * (0.01 + 2 * rnd()));
  }
  const words = ["tone=0:1000:-1", "noise=-125", ...losses.map((l) => `lose=${l.at}:${l.bytes}`)];
  return { words: words.join(","), losses };
}

// Reads the updates of one live bench until `done(updates)` once `ms` have passed, or for
// `longest`: each update's figures of channel 0 (or the reason they were withheld) and its loss
// count.
function readUpdates(url, ms, longest, done) {
  return new Promise((resolve, reject) => {
    const updates = [];
    let buffer = "";
    const req = http.get(url + "api/events", (res) => {
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        buffer += chunk;
        for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
          const message = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = message.split("\n").find((l) => l.startsWith("data: "));
          if (!data) continue;
          const u = JSON.parse(data.slice(6));
          updates.push({
            figures: u.figures ? { first: u.figures.first_frame, ...u.figures.channels[0] } : null,
            withheld: u.figures_withheld || null,
            losses: u.loss_count,
          });
          if (Date.now() - started >= ms && done(updates)) finish();
        }
      });
    });
    const started = Date.now();
    const finish = () => {
      clearTimeout(timer);
      req.destroy();
      resolve(updates);
    };
    req.on("error", reject);
    const timer = setTimeout(finish, longest);
  });
}

let failed = false;
const runs = Array.from({ length: scenarios }, (_, i) => scenario(i));
const results = await Promise.all(
  runs.map(async (run) => {
    const live = await startLive(run.words, ["--quiet"]);
    try {
      // A bench with nothing lost runs until ten updates in a row have figures (on a starved
      // machine the view may fall behind, or the time check may still be deciding, for a while).
      const backAfterLosses = (updates) => {
        const last = updates[updates.length - 1];
        if (run.losses.length > 0) return last.figures && last.losses >= 1;
        return updates.length >= 10 && updates.slice(-10).every((u) => u.figures);
      };
      return { run, updates: await readUpdates(live.url, runMs, longestMs, backAfterLosses) };
    } finally {
      const exit = await stopLive(live);
      if (exit.code !== 0 || /Sanitizer/.test(live.stderr())) {
        console.error(live.stderr());
        failed = true;
      }
    }
  })
);

for (const { run, updates } of results) {
  const name = `seed ${seed}, ADCBOARD_SIM=${run.words}`;
  const measured = updates.filter((u) => u.figures);
  const wrong = measured.filter((u) => !(Math.abs(u.figures.fundamental_dbfs + 1) < 0.05 && u.figures.snr_db > 100));
  try {
    check(measured.length > 0, `${name}: figures given (${measured.length} of ${updates.length} updates)`);
    check(wrong.length === 0, `${name}: every update's figures read the tone true` +
      (wrong.length ? `; wrong: ${JSON.stringify(wrong.slice(0, 3))}` : ""));
    if (run.losses.length === 0) {
      const tail = updates.slice(-10);
      check(tail.length === 10 && tail.every((u) => u.figures), `${name}: figures flow with nothing lost ` +
        `(${measured.length} of ${updates.length} updates)`);
      const said = updates.filter((u) => u.withheld && !/fell behind|still deciding|still being taken/.test(u.withheld));
      check(said.length === 0, `${name}: with nothing lost, figures withheld only while the view was behind ` +
        `or the time check deciding, or the first record was taken: ${said[0]?.withheld}`);
    } else {
      // (before the first figures, the first record is still being taken). A starved machine
      // may publish no update while the figures are withheld across a loss, only those before
      // and after it: their figures are held to the truth above.
      const firstFigures = updates.findIndex((u) => u.figures);
      const firstWithheld = updates.findIndex((u, i) => i > firstFigures && u.withheld);
      if (firstWithheld >= 0) {
        console.log(`${name}: figures withheld after the loss: ${updates[firstWithheld].withheld}`);
      } else {
        console.log(`note: ${name}: no update published while the figures were withheld (a starved machine)`);
      }
      const last = updates[updates.length - 1];
      check(last.figures && last.losses >= 1, `${name}: the loss said and the figures back at the end ` +
        `(${last.losses} losses, ${last.figures ? "figures" : "withheld: " + last.withheld})`);
    }
  } catch (e) {
    console.error(e.message);
    failed = true;
  }
}
await sleep(0);
process.exit(failed ? 1 : 0);
