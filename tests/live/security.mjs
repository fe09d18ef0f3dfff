// The live bench against what other pages and other programs on the machine can do, in a real
// browser (Debian's chromium, puppeteer-core): a page of another port and a file:// page that
// try to start a recording, change the view and stop a recording (with a script and with a
// form, which needs none) get nothing done; a link swapped into the record folder during a
// recording leaves the file it points to untouched; the API's recordings have a longest length.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import * as t from "./common.mjs";

const rate = 24414.0625;
const work = t.workDir("security");
const dir = path.join(work, "rec");
fs.mkdirSync(dir);
const live = await t.startLive("tone=0:1000:-1,noise=-125", ["--record-dir", dir, "--quiet"]);

// What another page sends: a no-cors fetch of each command with a text body (no preflight), and
// a form that posts JSON-looking text/plain on its own.
const attack = (target) => `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" action="${target}api/record" enctype="text/plain" target="sink">
<input name='{"output":"form.wav","seconds":3,"x":"' value='"}'></form>
<script>
const post = (p, body) => fetch("${target}" + p, { method: "POST", mode: "no-cors",
  headers: { "Content-Type": "text/plain" }, body }).catch(() => {});
Promise.all([
  post("api/record", '{"output":"fetch.wav","seconds":3}'),
  post("api/view", '{"fft_size":1024,"window":"hann","averaging":1000}'),
  post("api/record/stop", ""),
]).then(() => { document.getElementById("f").submit(); document.title = "sent"; });
</script></body></html>`;

const other = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html" });
  res.end(attack(live.url));
});
await new Promise((r) => other.listen(0, "127.0.0.1", r));
const otherUrl = `http://127.0.0.1:${other.address().port}/`;
const fileAttack = path.join(work, "attack.html");
fs.writeFileSync(fileAttack, attack(live.url));

const browser = await t.launchChromium();
let failed = false;
let second = null;
try {
  const viewBefore = (await t.getJson(live.url + "api/view")).json;
  for (const [what, url] of [["a page of another port", otherUrl], ["a file:// page", "file://" + fileAttack]]) {
    const page = await browser.newPage();
    const answers = [];
    page.on("response", (r) => {
      if (r.url().startsWith(live.url)) answers.push(r.status());
    });
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(() => document.title === "sent", { timeout: 10000 });
    await t.waitFor(what + ": four answers", async () => answers.length >= 4, 10000);
    t.check(answers.every((s) => s === 403), `${what}: its four commands refused with 403: ${answers}`);
    await page.close();
  }
  const status = (await t.getJson(live.url + "api/status")).json;
  t.check(status.recording.state === "idle" && !status.recording.last, "no recording was started: " + JSON.stringify(status.recording));
  t.check(fs.readdirSync(dir).length === 0, "nothing in the record folder: " + fs.readdirSync(dir));
  const viewAfter = (await t.getJson(live.url + "api/view")).json;
  t.check(JSON.stringify(viewAfter) === JSON.stringify(viewBefore), "the view is as it was: " + JSON.stringify(viewAfter));

  // The bench's own page records; during the recording both its names in the folder become
  // links to files outside it.
  const page = await browser.newPage();
  const framing = [];
  page.on("response", (r) => r.url() === live.url && framing.push(r.headers()["content-security-policy"] || ""));
  await page.goto(live.url, { waitUntil: "load" });
  t.check(/frame-ancestors 'none'/.test(framing[0]), "the page may not be framed: " + framing[0]);
  await page.waitForFunction(() => document.querySelector("#samples") && Number(document.querySelector("#samples").textContent) > 0, { timeout: 30000 });
  await page.$eval("#recName", (e) => (e.value = "victim.wav"));
  await page.select("#recMode", "seconds");
  await page.$eval("#recLength", (e) => (e.value = "4"));
  await page.click("#recStart");
  const name = path.join(dir, "victim.wav");
  await t.waitFor("the recording's files", async () => fs.existsSync(name + ".json"), 10000, 20);
  const outside = {};
  for (const [link, target] of [[name, "outside.wav"], [name + ".json", "outside.json"]]) {
    outside[target] = path.join(work, target);
    fs.writeFileSync(outside[target], "not the bench's\n");
    fs.rmSync(link);
    fs.symlinkSync(outside[target], link);
  }
  await page.waitForFunction(() => /^last: victim\.wav, /.test(document.querySelector("#recState").textContent), { timeout: 30000 });
  for (const [target, file] of Object.entries(outside)) {
    t.check(fs.readFileSync(file, "utf8") === "not the bench's\n", `${target}, linked in during the recording, untouched`);
  }
  const sidecarStat = fs.lstatSync(name + ".json");
  t.check(sidecarStat.isFile(), "the sidecar replaced the link in the folder with a file");
  const sidecar = JSON.parse(fs.readFileSync(name + ".json", "utf8"));
  t.check(sidecar.samplesWritten === Math.floor(4 * rate), "the sidecar: " + sidecar.samplesWritten + " samples");
  t.check(fs.lstatSync(name).isSymbolicLink(), "the sample file's name is left to the link swapped in");
  const left = fs.readdirSync(dir).sort();
  t.check(JSON.stringify(left) === JSON.stringify(["victim.wav", "victim.wav.json"]), "no other file in the folder: " + left);
  await page.close();

  // The longest recording: one asked for longer is refused, one without a length stops there.
  second = await t.startLive("tone=0:1000:-1", ["--record-dir", dir, "--quiet", "--max-record-seconds", "2.5"]);
  const long = await t.postJson(second.url + "api/record", { output: "long.wav", seconds: 3 });
  t.check(long.status === 400 && /at most 2\.5 s/.test(long.json.error), "3 s refused with a 2.5 s limit: " + JSON.stringify(long.json));
  const short = await t.postJson(second.url + "api/record", { output: "short.wav", seconds: 1e-5 });
  t.check(short.status === 400 && /shorter than one sample/.test(short.json.error), "1e-5 s refused as a bad request: " + JSON.stringify(short.json));
  const open = await t.postJson(second.url + "api/record", { output: "open.wav" });
  t.check(open.status === 200, "a recording without a length starts");
  const ended = await t.waitFor("its end at the limit", async () => (await t.getJson(second.url + "api/status")).json.recording.last, 20000, 200);
  t.check(ended.samples_written === Math.floor(2.5 * rate) && ended.ended_by === "seconds",
    "it ends by itself at 2.5 s: " + JSON.stringify(ended));
  const frames = t.toneResidualDbfs(path.join(dir, "open.wav"), 0, 1000, rate).frames;
  t.check(frames === Math.floor(2.5 * rate), `soundfile reads ${frames} frames`);
  // More than the disk holds (8 channels of 3 bytes at the top rate for the longest allowed).
  const free = fs.statfsSync(dir).bavail * fs.statfsSync(dir).bsize;
  const third = await t.startLive("tone=0:1000:-1", ["--record-dir", dir, "--quiet", "--max-record-seconds", "10000000"]);
  const huge = await t.postJson(third.url + "api/record", { output: "huge.wav", seconds: 10000000 });
  if (free < 1e7 * rate * 24) {
    t.check(huge.status === 507 && /MiB free/.test(huge.json.error), "a recording the disk cannot hold is refused: " + huge.json.error);
    t.check(!fs.existsSync(path.join(dir, "huge.wav")), "and no file is created for it");
  } else {
    console.log("skipped: the disk holds " + free + " bytes");
  }
  await t.stopLive(third);
} catch (e) {
  failed = true;
  console.error(e);
  console.error(live.stderr());
} finally {
  await browser.closeAndClean();
  other.close();
}
process.exit((await t.stopAll([live, second], failed)) ? 1 : 0);
