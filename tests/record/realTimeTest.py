#!/usr/bin/python3
"""adcboard-record-sim in real time, as a user runs it: gaps at the very end of a recording, the
ADC's crystal 200 ppm off the host's clock with and without a gap, both ends of the rate range,
SIGHUP, a file name that is not UTF-8, and outputs refused before the module is touched.

The simulated bench's own log (ADCBOARD_SIM_LOG) says what the module really lost, so every run
is held to it: each loss reported, inside the range given, nothing reported that did not happen.
On a machine so loaded that the simulated module's buffer overflows, those losses are real too
and must be reported like the others.

Environment: RECORD (adcboard-record-sim).
"""
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

RECORD = os.environ["RECORD"]
LOST = re.compile(r" (\d+) at stream byte (\d+) \(([^)]*)\)")


def run(work, args, words="", timeout=120):
    env = dict(os.environ, ADCBOARD_SIM=words, ADCBOARD_SIM_LOG=os.path.join(work, "sim.log"))
    done = subprocess.run([RECORD, *args], cwd=work, env=env, capture_output=True,
                          timeout=timeout)
    return done


def truth(work):
    """The module's losses: (stream offset, bytes) in order."""
    with open(os.path.join(work, "sim.log"), encoding="utf-8") as log:
        line = [l for l in log if l.startswith("module: bytes lost:")][0]
    return sorted((int(m.group(2)), int(m.group(1))) for m in LOST.finditer(line))


class Recording:
    """One real-time run in a directory of its own."""

    def __init__(self, args, words=""):
        self.dir = tempfile.mkdtemp(prefix="rt-")
        self.done = run(self.dir, ["-q", "-o", "r.wav", *args], words)
        with open(os.path.join(self.dir, "r.wav.json"), encoding="utf-8") as f:
            self.sidecar = json.load(f)
        self.lost = truth(self.dir)


def span(event):
    """The samples an event speaks for: its range, and the step of the clock a break lies in."""
    first, last = event["sampleIndex"], event["sampleIndexLast"]
    if "uncertainFrames" in event:
        first = min(first, event["uncertainFrames"][0])
        last = max(last, event["uncertainFrames"][1])
    return first, last


def losses_hold_to_truth(test, rec, size_within):
    """Every loss the module had in the recording lies in an event's range, and every event
    holds one; an event that holds one gap of whole frames alone says its size."""
    events = rec.sidecar["losses"]
    written = rec.sidecar["samplesWritten"]
    held = [[] for _ in events]
    # Blocks the host's ring refused (a machine too busy for the top rate, under a sanitizer):
    # the reader counts them to the byte and each is an event of its own; the module lost
    # nothing there, and what follows them stands that much earlier in the file.
    host = [(e["sampleIndex"], e["bytesMissing"] or 0) for e in events
            if e["cause"] == "host ring overflow"]
    before = 0
    for offset, count in rec.lost:
        frame = (offset - before) // 64
        frame -= sum(b for s, b in host if s <= frame) // 64
        before += count
        holders = [i for i, e in enumerate(events)
                   if span(e)[0] <= frame + 1 and span(e)[1] + 1 >= frame]
        if frame < written:
            test.assertTrue(holders, ((offset, count), events, rec.lost, rec.done.stderr))
        for i in holders:
            held[i].append(count)
    for e, counts in zip(events, held):
        if e["cause"] == "host ring overflow":
            continue
        test.assertTrue(counts, (e, rec.lost, rec.done.stderr))
        if len(counts) == 1 and e["bytesMissing"] is not None and e["bytesDiscarded"] == 0 \
                and counts[0] % 64 == 0:
            test.assertLessEqual(abs(e["bytesMissing"] - counts[0]), size_within, (e, counts))
            test.assertEqual(e["bytesMissing"] % 64, 0, e)
    test.assertEqual(rec.done.returncode, 3 if events else 0, rec.done.stderr)


class RealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The runs that take the module's time, two at a time (the machine has two cores).
        runs = {
            # Whole frames 156 frames before the end, starting inside a frame; one byte of the
            # last frame.
            "endGap": (["--samples", "80000"], "lose=5110000:64000"),
            "lastFrameByte": (["--samples", "80000"], "lose=5119990:1"),
            # The crystal 200 ppm slow and fast: nothing false in 15 s; 100 frames found.
            "slowClean": (["--seconds", "15"], "ppm=-200"),
            "fastClean": (["--seconds", "15"], "ppm=200"),
            "fastGap": (["--seconds", "15"], "ppm=200,lose=15625024:6400"),
            # The top rate, asked for by its exact value, 200 frames lost.
            "topRateGap": (["--seconds", "5", "--rate", "195312.5"],
                           "ppm=-200,lose=25000000:12800"),
        }
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = {name: pool.submit(Recording, *how) for name, how in runs.items()}
            cls.runs = {name: f.result() for name, f in futures.items()}

    def test_a_gap_in_the_last_reads_is_reported_once(self):
        for name in ("endGap", "lastFrameByte"):
            with self.subTest(name):
                rec = self.runs[name]
                self.assertEqual(rec.sidecar["samplesWritten"], 80000)
                losses_hold_to_truth(self, rec, 512)
                self.assertGreaterEqual(len(rec.lost), 1)

    def test_the_crystal_200_ppm_off_gives_no_false_loss_and_finds_a_gap(self):
        for name in ("slowClean", "fastClean", "fastGap"):
            with self.subTest(name):
                losses_hold_to_truth(self, self.runs[name], 512)
        self.assertIn((15625024, 6400), self.runs["fastGap"].lost)

    def test_the_top_rate_finds_a_gap(self):
        rec = self.runs["topRateGap"]
        self.assertEqual(rec.sidecar["sampleRateHz"], 195312.5)
        losses_hold_to_truth(self, rec, 1024)
        self.assertIn((25000000, 12800), rec.lost)

    def test_sighup_ends_the_recording_with_its_sidecar(self):
        work = tempfile.mkdtemp(prefix="rt-")
        env = dict(os.environ, ADCBOARD_SIM="")
        proc = subprocess.Popen([RECORD, "-q", "-o", "hup.wav"], cwd=work, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        path = os.path.join(work, "hup.wav")
        deadline = time.monotonic() + 60
        while (not os.path.exists(path) or os.path.getsize(path) < 500_000) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(signal.SIGHUP)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        with open(path + ".json", encoding="utf-8") as f:
            sidecar = json.load(f)
        self.assertEqual(sidecar["endedBy"], "interrupt")
        self.assertGreater(sidecar["samplesWritten"], 20000)

    def test_a_file_name_that_is_not_utf8(self):
        work = tempfile.mkdtemp(prefix="rt-")
        name = b"caf\xe9.wav"
        done = subprocess.run([RECORD, "-q", "-o", name, "--samples", "1000"], cwd=work,
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(work.encode(), name + b".json"), "rb") as f:
            sidecar = json.loads(f.read().decode("utf-8"))
        self.assertEqual(sidecar["output"], "caf\ufffd.wav")

    def test_outputs_are_refused_before_the_module_is_set_up(self):
        work = tempfile.mkdtemp(prefix="rt-")
        for args, status, said in (
                (["-o", "x.wav", "--raw", "x.wav"], 2, "same file"),
                (["-o", "x.wav", "--raw", "x.wav.json"], 2, "same file"),
                (["-o", "/nonexistent/dir/x.wav"], 1, "cannot write"),
                (["-o", "x.wav", "--raw", "/nonexistent/dir/x.raw"], 1, "cannot write")):
            with self.subTest(args):
                started = time.monotonic()
                done = run(work, args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(said, done.stderr.decode())
                # The control port's set-up takes 2.6 s: none of it happened.
                self.assertLess(time.monotonic() - started, 1.5)
                self.assertNotIn(b"Opened device", done.stderr + done.stdout)
        self.assertEqual([f for f in os.listdir(work) if f.startswith("x.")], [])


if __name__ == "__main__":
    unittest.main()
