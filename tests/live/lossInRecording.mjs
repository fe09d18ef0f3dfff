// A loss of the stream inside a recording made through the API: the recorder's loss accounting
// places it at the file's own sample index. numpy checks the place: the samples before it and
// those after it each lie on one sine, the file as a whole does not (10 frames are missing).
import fs from "node:fs";
import path from "node:path";
import * as t from "./common.mjs";

const rate = 24414.0625;
const dir = t.workDir("lossInRecording");
// 640 bytes (10 frames) lost 15.6 MB into the stream, about 10 s after the ADC starts.
const live = await t.startLive("tone=0:1000:-1,noise=-125,lose=15625000:640", ["--record-dir", dir, "--quiet"]);
let failed = false;
try {
  // The file starts some 70000 samples into the stream, so that its sample indexes differ from
  // the stream's.
  await t.sleep(3000);
  const started = await t.postJson(live.url + "api/record", { output: "gap.wav", seconds: 20 });
  t.check(started.status === 200, "recording started");
  const done = await t.waitFor("the recording's end", async () => {
    const s = (await t.getJson(live.url + "api/status")).json;
    return s.recording.last && s.recording.last.output === "gap.wav" ? s : null;
  }, 60000, 250);
  const file = path.join(dir, "gap.wav");
  const sidecar = JSON.parse(fs.readFileSync(file + ".json", "utf8"));
  t.check(sidecar.losses.length === 1 && sidecar.losses[0].bytesMissing === 640,
    "one loss of 640 bytes in the sidecar: " + JSON.stringify(sidecar.losses));
  t.check(done.losses === 1, "the stream counted it once");
  // A gap only the time check saw is placed within a range: a few seconds of stream at most,
  // more for a gap near the smallest it sees (docs/recording.md).
  const at = sidecar.losses[0].sampleIndex;
  const last = sidecar.losses[0].sampleIndexLast ?? at;
  const frames = sidecar.samplesWritten;
  t.check(at > 0 && last < frames && last - at < 5 * rate, `it lies inside the file (samples ${at} to ${last} of ${frames})`);
  const before = t.toneResidualDbfs(file, 0, 1000, rate, 0, at);
  const after = t.toneResidualDbfs(file, 0, 1000, rate, last + 1, -1);
  const whole = t.toneResidualDbfs(file, 0, 1000, rate);
  t.check(before.db < -115 && after.db < -115,
    `numpy: one sine before sample ${at} (${before.db.toFixed(1)} dBFS) and one after sample ${last} (${after.db.toFixed(1)} dBFS)`);
  t.check(whole.db > -60, `numpy: not one sine across the gap (${whole.db.toFixed(1)} dBFS)`);
  // The range is the file's own: counted from the stream's start instead (70000 samples on),
  // it would leave the gap in one of the parts above; and the gap lies inside it.
  const early = t.toneResidualDbfs(file, 0, 1000, rate, 0, last + 1);
  const late = t.toneResidualDbfs(file, 0, 1000, rate, at, -1);
  t.check(early.db > -100 && late.db > -100, "numpy: the gap lies inside the range the sidecar gives");
} catch (e) {
  failed = true;
  console.error(e);
  console.error(live.stderr());
}
process.exit((await t.stopAll([live], failed)) ? 1 : 0);
