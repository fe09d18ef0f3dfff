// A loss inside a recording made through the API is placed in the file's own sample numbers:
// a frame break (a gap that is not whole frames) is exact, its first and last sample one and
// the same, on standard error and in the sidecar, as adcboard-record places it. The event
// stream says where the break lies as soon as it is found, seconds before the loss is settled
// and listed, at the sample the listed loss then gives.
import fs from "node:fs";
import path from "node:path";
import { check, postJson, readEvents, sleep, startLive, stopLive, waitFor, getJson, workDir } from "./common.mjs";

const dir = workDir("losses");
// 100 bytes lost 3.84 s into the stream (one frame and a part: the frames break there).
const live = await startLive("tone=*:1000:-1,lose=6000000:100", ["--record-dir", dir]);

// Every update until the loss is listed.
const listing = readEvents(live.url, (u) => u.loss_count >= 1, 40000).then((all) =>
  all.map(({ at, u }) => ({ at, measuring: u.loss_being_measured, count: u.loss_count, recent: u.recent_losses })));
try {
  const started = await postJson(live.url + "api/record", { output: "gap.wav", seconds: 6 });
  check(started.status === 200, "recording started: " + JSON.stringify(started.json));
  await waitFor("the recording's end", async () => {
    const s = (await getJson(live.url + "api/status")).json;
    return s.recording.state === "idle" && s.recording.last && s.recording.last.output === "gap.wav";
  }, 30000);
  const side = JSON.parse(fs.readFileSync(path.join(dir, "gap.wav.json"), "utf8"));
  check(side.losses.length === 1, "one loss in the sidecar: " + JSON.stringify(side.losses));
  const e = side.losses[0];
  check(e.cause === "frame break" && e.bytesMissing === 100, "a frame break of 100 bytes: " + JSON.stringify(e));
  check(e.sampleIndex > 0 && e.sampleIndex < side.samplesWritten, "placed inside the file: " + JSON.stringify(e));
  check(e.sampleIndexLast === e.sampleIndex, "placed exactly (first and last sample one): " + JSON.stringify(e));
  check(new RegExp(`data lost at sample ${e.sampleIndex} \\(frame break\\)`).test(live.stderr()),
        "said once, at that sample, on standard error:\n" + live.stderr());
  const seen = await listing;
  const listed = seen[seen.length - 1];
  const first = seen.find((u) => u.measuring);
  check(first && first.measuring.sample_index === listed.recent[0].sample_index,
    `the break said at once where the listed loss places it: ${JSON.stringify(first && first.measuring)}, listed ${JSON.stringify(listed.recent[0])}`);
  check(listed.at - first.at > 2000 && seen.slice(seen.indexOf(first), -1).every((u) => u.measuring && u.count === 0),
    `said ${((listed.at - first.at) / 1000).toFixed(1)} s before it was listed, in every update until then`);
} finally {
  const end = await stopLive(live, "SIGTERM");
  check(end.code === 0, "SIGTERM: exit 0, got " + JSON.stringify(end));
}
await sleep(0);
