// Stops that come at awkward moments.
// - A signal while the module is being set up: the program exits with 0 once the set-up is done,
//   without serving or printing an address.
// - A recording stopped through the API while the stream stalls (no samples for 9 s): the stop
//   is answered within seconds with 202 and the recording it still stands for, not "no
//   recording in progress"; the recording ends when the samples come back, with its files.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import * as t from "./common.mjs";

for (const afterMs of [300, 1500]) {
  const child = spawn(process.env.LIVE, ["--listen", "127.0.0.1:0"], {
    env: { ...process.env, ADCBOARD_SIM: "tone=0:1000:-1" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d) => (err += d.toString()));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  await t.sleep(afterMs);
  const sent = Date.now();
  child.kill("SIGTERM");
  const end = await Promise.race([exited, t.sleep(10000).then(() => null)]);
  if (!end) child.kill("SIGKILL");
  t.check(end && end.code === 0 && !/open http/.test(err),
    `SIGTERM ${afterMs} ms into the start: exit ${JSON.stringify(end)} after ${Date.now() - sent} ms, no address served: ${err.trim().split("\n").pop()}`);
}

const dir = t.workDir("stops");
// The 150th read of the stream (about 6 s in at 24414 Hz) is held 9 s.
const live = await t.startLive("tone=0:1000:-1,noise=-125,stall=9000:150", ["--record-dir", dir, "--quiet"]);
let failed = false;
try {
  const started = await t.postJson(live.url + "api/record", { output: "stall.wav", seconds: 60 });
  t.check(started.status === 200, "recording started");
  await t.waitFor("the stall", async () => (await t.getJson(live.url + "api/status")).json.quiet_ms > 1000, 30000, 100);
  const asked = Date.now();
  const stop = await t.postJson(live.url + "api/record/stop", {});
  const took = (Date.now() - asked) / 1000;
  t.check(stop.status === 202 && stop.json.stopping === true && stop.json.output === "stall.wav",
    `stop during the stall: ${stop.status} ${JSON.stringify(stop.json)} after ${took.toFixed(1)} s`);
  t.check(took < 8, `answered within 8 s (${took.toFixed(1)} s)`);
  const again = await t.postJson(live.url + "api/record/stop", {});
  t.check(again.status === 202, "asked again while it still stands: 202 again (" + again.status + ")");
  const done = await t.waitFor("the recording's end after the stall", async () => {
    const s = (await t.getJson(live.url + "api/status")).json;
    return s.recording.last && s.recording.last.output === "stall.wav" ? s.recording.last : null;
  }, 30000, 250);
  const sidecar = JSON.parse(fs.readFileSync(path.join(dir, "stall.wav.json"), "utf8"));
  t.check(sidecar.samplesWritten === done.samples_written && sidecar.samplesWritten > 0,
    `it ended with its files once the samples came back (${done.ended_by}, ${sidecar.samplesWritten} samples)`);
  const after = await t.postJson(live.url + "api/record/stop", {});
  t.check(after.status === 409, "then no recording is in progress: 409 (" + after.status + ")");
} catch (e) {
  failed = true;
  console.error(e);
  console.error(live.stderr());
}
process.exit((await t.stopAll([live], failed)) ? 1 : 0);
