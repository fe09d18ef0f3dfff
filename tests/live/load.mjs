// The live bench's server under load, over loopback only, bounded in count and time: many
// viewers, one that never reads, viewers past the limit, and malformed or hostile requests,
// all during a recording through the API that must come out exact.
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import * as t from "./common.mjs";

const rate = 24414.0625;
const recordSamples = 200000; // 8.2 s
const dir = t.workDir("load");
const outside = path.join(path.dirname(dir), "outside-" + process.pid + ".wav");
fs.writeFileSync(path.join(dir, "exists.wav"), "not a recording");
fs.symlinkSync(outside, path.join(dir, "link.wav"));

const live = await t.startLive("tone=0:1000:-1,noise=-125", ["--record-dir", dir, "--quiet"]);
const base = live.url;
const { port } = new URL(base);
let failed = false;

// A raw exchange: what the server answers (its status line), or "closed" when it closes the
// connection without one, or "timeout".
function raw(bytes, { waitMs = 12000, keepSending = null } = {}) {
  return new Promise((resolve) => {
    const s = net.connect(Number(port), "127.0.0.1");
    let got = "";
    const done = (v) => {
      clearTimeout(timer);
      s.destroy();
      resolve(v);
    };
    const timer = setTimeout(() => done(got ? got.split("\r\n")[0] : "timeout"), waitMs);
    s.on("connect", () => {
      s.write(bytes);
      if (keepSending) keepSending(s);
    });
    s.on("data", (d) => {
      got += d.toString("latin1");
      if (got.includes("\r\n")) done(got.split("\r\n")[0]);
    });
    s.on("error", () => done(got ? got.split("\r\n")[0] : "closed"));
    s.on("close", () => done(got ? got.split("\r\n")[0] : "closed"));
  });
}

const refusedOrClosed = (answer) => answer === "closed" || /^HTTP\/1\.[01] 4\d\d/.test(answer);

// A viewer that reads every event for `ms`: the number of events it got, or its HTTP status.
// node:http rather than fetch: ending a streamed fetch body by abort leaves the reading loop
// waiting for ever on Debian 12's Node 18; destroying the request ends it on every version.
function viewer(ms) {
  return new Promise((resolve, reject) => {
    let events = 0;
    let status = 0;
    const req = http.get(base + "api/events", (res) => {
      status = res.statusCode;
      res.setEncoding("utf8");
      res.on("data", (chunk) => (events += (chunk.match(/^data: /gm) || []).length));
      res.on("end", () => finish());
      res.on("error", () => finish());
      res.on("close", () => finish());
    });
    const finish = () => {
      clearTimeout(timer);
      req.destroy();
      resolve({ status, events });
    };
    const timer = setTimeout(finish, ms);
    req.on("error", (e) => (status ? finish() : (clearTimeout(timer), reject(e))));
  });
}

try {
  const started = await t.postJson(base + "api/record", { output: "load.wav", samples: recordSamples });
  t.check(started.status === 200, "recording started through the API: " + JSON.stringify(started.json));

  // A viewer that never reads: it asks for the events and leaves them in its socket.
  const stalled = net.connect(Number(port), "127.0.0.1", () => {
    stalled.write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    stalled.pause();
  });
  stalled.on("error", () => {});

  // Thirty viewers for six seconds, and a few more past the limit of 32.
  const viewers = Array.from({ length: 30 }, () => viewer(8000));
  await t.waitFor("31 viewers", async () => (await t.getJson(base + "api/status")).json.viewers >= 31, 5000);
  const extra = await Promise.all(Array.from({ length: 4 }, () => viewer(1500)));
  t.check(extra.filter((v) => v.status === 503).length >= 3, "viewers past the limit get 503: " + JSON.stringify(extra.map((v) => v.status)));

  // Malformed and hostile requests, while the viewers read and the file is written.
  const json = (body, pathName = "/api/record", type = "application/json") =>
    `POST ${pathName} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${type}\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
  const cases = [
    ["garbage bytes", Buffer.from([0, 255, 1, 2, 13, 10, 13, 10, 200, 201])],
    ["garbage line", "HELLO THERE\r\n\r\n"],
    ["huge header", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + "a".repeat(200000) + "\r\n\r\n"],
    ["huge URI", "GET /api/status?" + "a".repeat(50000) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"],
    ["many headers", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "X-A: b\r\n".repeat(5000) + "\r\n"],
    ["bad JSON", json("{output: load2.wav")],
    ["wrong types", json('{"output": 5, "samples": "many"}')],
    ["JSON not an object", json('["output"]')],
    ["unknown field", json('{"output":"u.wav","mode":"fast"}')],
    ["path", json('{"output":"../escape.wav"}')],
    ["absolute", json(`{"output":"${outside}"}`)],
    ["existing", json('{"output":"exists.wav"}')],
    ["symlink out, overwrite", json('{"output":"link.wav","overwrite":true}')],
    ["in progress", json('{"output":"load.wav","overwrite":true}')],
    ["in progress sidecar", json('{"output":"load.wav.json","overwrite":true}')],
    ["second recording", json('{"output":"second.wav","samples":100}')],
    ["non-UTF-8 name", Buffer.concat([Buffer.from(`POST /api/record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{"output":"`), Buffer.from([0xff, 0xfe]), Buffer.from('.wav"}')])],
    ["unknown path", "GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
    ["unknown method", "BREW /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
    ["traversal", "GET /../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"],
    ["foreign host", "GET /api/status HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"],
    ["body too large", `POST /api/record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n{"output":"`],
    ["short body", `POST /api/record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"output":"s`],
    ["bad content length", `POST /api/record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n{}`],
    ["bad view", json('{"fft_size": 3}', "/api/view")],
    ["stop, no body", "POST /api/record/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnope"],
  ];
  const answers = await Promise.all(cases.map(([, bytes]) => raw(bytes)));
  cases.forEach(([name], i) => t.check(refusedOrClosed(answers[i]), `${name}: ${answers[i]}`));
  // A body that never ends: bytes trickle in, slower than the read time-out allows.
  const trickle = await raw(`POST /api/record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n`, {
    waitMs: 15000,
    keepSending: (s) => {
      const timer = setInterval(() => (s.writable ? s.write(" ") : clearInterval(timer)), 6000);
      s.on("close", () => clearInterval(timer));
    },
  });
  t.check(refusedOrClosed(trickle), "a body that trickles in: " + trickle);

  const seen = await Promise.all(viewers);
  const counts = seen.map((v) => v.events);
  t.check(seen.every((v) => v.status === 200), "30 viewers admitted");
  t.check(Math.min(...counts) >= 40, "every viewer got at least 5 updates a second: " + counts.join(" "));

  const status = await t.getJson(base + "api/status");
  t.check(status.status === 200 && status.json.streaming, "the stream carries on");
  t.check(status.json.viewers <= 32, "viewers bounded: " + status.json.viewers);
  stalled.destroy();

  const done = await t.waitFor("the recording's end", async () => {
    const s = (await t.getJson(base + "api/status")).json.recording;
    return s.last && s.last.output === "load.wav" ? s.last : null;
  }, 60000, 250);
  t.check(done.samples_written === recordSamples && done.losses === 0 && !done.error,
    "recording finished exact: " + JSON.stringify(done));
  const file = path.join(dir, "load.wav");
  const sidecar = JSON.parse(fs.readFileSync(file + ".json", "utf8"));
  t.check(sidecar.samplesWritten === recordSamples && sidecar.losses.length === 0, "sidecar: every sample, no loss");
  const fit = t.toneResidualDbfs(file, 0, 1000, rate);
  t.check(fit.frames === recordSamples && fit.db < -115,
    `numpy: ${fit.frames} frames on one sine (residual ${fit.db.toFixed(1)} dBFS, the noise)`);
  const figures = t.analyse(file, ["--start", "3"]);
  t.near(figures.channels[0].fundamental_dbfs, -1, 0.01, "analyser: fundamental dBFS mid-file");
  t.near(figures.channels[0].snr_db, 124, 2, "analyser: SNR dB mid-file");

  const files = fs.readdirSync(dir).sort();
  t.check(JSON.stringify(files) === JSON.stringify(["exists.wav", "link.wav", "load.wav", "load.wav.figures.json", "load.wav.json"]),
    "nothing else in the record folder: " + files.join(" "));
  t.check(!fs.existsSync(outside) && !fs.existsSync(path.join(path.dirname(dir), "escape.wav")), "nothing outside it");
  t.check(fs.readFileSync(path.join(dir, "exists.wav"), "utf8") === "not a recording", "the existing file untouched");

  // SIGHUP during a recording that runs until stopped: the file is finished, then exit 0.
  const open = await t.postJson(base + "api/record", { output: "hangup.wav" });
  t.check(open.status === 200, "an open-ended recording started");
  await t.waitFor("samples in hangup.wav", async () => (await t.getJson(base + "api/status")).json.recording.samples_written > 10000);
} catch (e) {
  failed = true;
  console.error(e);
  console.error(live.stderr());
}
const exit = await t.stopLive(live, "SIGHUP");
if (!failed) {
  t.check(exit.code === 0, "the program ends with 0 after SIGHUP: " + JSON.stringify(exit));
  const file = path.join(dir, "hangup.wav");
  const sidecar = JSON.parse(fs.readFileSync(file + ".json", "utf8"));
  const fit = t.toneResidualDbfs(file, 0, 1000, rate);
  t.check(sidecar.endedBy === "interrupt" && sidecar.losses.length === 0 && sidecar.samplesWritten === fit.frames && fit.db < -115,
    `hangup.wav finished: ${sidecar.samplesWritten} samples in the sidecar, ${fit.frames} in the file, residual ${fit.db.toFixed(1)} dBFS`);
}
if (!failed && /Sanitizer/.test(live.stderr())) {
  console.error(live.stderr());
  failed = true;
}
process.exit(failed ? 1 : 0);
