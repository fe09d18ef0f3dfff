#!/usr/bin/python3
"""adcboard-analyse --every: figures block by block over a whole recording, against the truths
the simulated bench's words set (level, offset, frequency, phase from a delay), equal to a single
analysis of the same samples, with the blocks a sidecar's gaps, a damaged sample or the file's
end spoil left out exactly where they lie; its CSV, its summary, its report and its refusals.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav).
"""
import csv
import json
import math
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import numpy as np
import soundfile

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
RATE = 24414.0625
SVG = "{http://www.w3.org/2000/svg}"
CODES = 2.0 ** 23

# Each input's gain (dB), delay (ns) and offset (full scale) as the words below set them.
GAIN = {2: -10.0, 6: -3.0}
DELAY = {1: 20480.5, 3: -7000.0, 5: 700000.0, 6: 1e6 / 3}
OFFSET = {3: -0.01, 4: 10 ** (-50 / 20)}
WORDS = ("tone=*:1000:-1,noise=-130,gain=2:-10,gain=6:-3,delay=1:20480.5,delay=3:-7000,"
         "delay=5:700000,delay=6:333333.3333333333,offset=3:-40:-,offset=4:-50")


def run(*args):
    return subprocess.run([ANALYSE, *args], capture_output=True, text=True, timeout=120)


def block_starts(seconds, rate, frames):
    """Where the blocks start: round(k x seconds x rate), half away from zero; the whole ones."""
    starts = [0]
    while math.floor((len(starts)) * seconds * rate + 0.5) <= frames:
        starts.append(math.floor(len(starts) * seconds * rate + 0.5))
    return starts  # block k is starts[k] .. starts[k + 1] - 1


def wrap(degrees):
    d = math.fmod(degrees, 360.0)
    return d + 360 if d <= -180 else d - 360 if d > 180 else d


class Work(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.work.name, name)

    def analyse(self, wav, *options):
        out = self.path("figures.json")
        if os.path.exists(out):
            os.remove(out)
        result = run(wav, "--json", out, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            return json.load(f), result


class Truths(Work):
    """One recording of 8 s, analysed with several block lengths and FFT sizes."""
    FRAMES = 195313

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = cls.path("truths.wav")
        subprocess.run([MAKE_WAV, cls.wav, str(cls.FRAMES), WORDS], check=True)

    def test_every_block_holds_the_words_truths(self):
        worst = {"level": 0.0, "dc": 0.0, "hz": 0.0, "phase": 0.0}
        # Block lengths that do and do not divide the file, on and off whole samples.
        for every, fft in (("0.5", "4096"), ("1", "8192"), ("0.37", "4096"), ("2.5", "16384"),
                           ("0.2", "1024")):
            doc, result = self.analyse(self.wav, "--every", every, "--fft-size", fft)
            s = doc["series"]
            seconds = float(every)
            starts = block_starts(seconds, RATE, self.FRAMES)
            with self.subTest(every=every):
                self.assertEqual(s["block_seconds"], seconds)
                self.assertEqual(s["block_samples"], math.floor(seconds * RATE + 0.5))
                self.assertEqual(s["records_per_block"],
                                 min(np.diff(starts)) // int(fft))
                self.assertEqual(s["reference"], 0)
                self.assertEqual([b["first_sample"] for b in s["blocks"]], starts[:-1])
                partial = [] if starts[-1] == self.FRAMES else [starts[-1]]
                self.assertEqual([k["first_sample"] for k in s["skipped"]], partial)
                self.assertIn(f"{len(starts) - 1} blocks measured, {len(partial)} skipped",
                              result.stdout)
            analysed = s["records_per_block"] * int(fft)
            for b in s["blocks"]:
                self.assertAlmostEqual(b["start_s"], b["first_sample"] / RATE, delta=1e-12)
                for c in b["channels"]:
                    ch = c["channel"]
                    with self.subTest(every=every, block=b["first_sample"], channel=ch):
                        self.assertTrue(c["tone"])
                        level = -1 + GAIN.get(ch, 0.0)
                        dc = OFFSET.get(ch, 0.0) * CODES
                        phase = wrap(-360 * 1000 * DELAY.get(ch, 0.0) * 1e-9)
                        self.assertAlmostEqual(c["level_dbfs"], level, delta=0.005)
                        # The noise's share of the offset: 1.9 codes RMS a sample, over the
                        # window's 2.6 bins, within five sigma.
                        self.assertAlmostEqual(c["dc_codes"], dc, delta=16 / math.sqrt(analysed))
                        self.assertAlmostEqual(c["frequency_hz"], 1000, delta=1e-5)
                        self.assertAlmostEqual(c["phase_deg"], phase, delta=0.01)
                        self.assertGreater(c["snr_db"], 100)
                        self.assertLess(c["thd_db"], -120)
                        if ch in OFFSET:
                            self.assertAlmostEqual(
                                c["dc_dbfs"], 20 * math.log10(abs(OFFSET[ch])) + 3.0103,
                                delta=0.001)
                        worst["level"] = max(worst["level"], abs(c["level_dbfs"] - level))
                        worst["dc"] = max(worst["dc"], abs(c["dc_codes"] - dc))
                        worst["hz"] = max(worst["hz"], abs(c["frequency_hz"] - 1000))
                        worst["phase"] = max(worst["phase"], abs(c["phase_deg"] - phase))
        print(f"\nworst errors against the truths: {worst}")

    def test_quieter_tones_over_other_noise_seeds(self):
        # Level, frequency and phase per block at -20 and -60 dBFS, each over noise of its own
        # seed, tones between bins.
        for dbfs, hz, noise, seed in ((-20, 1234.567, -110, 3), (-60, 777.7, -120, 11)):
            wav = self.path(f"quiet{seed}.wav")
            subprocess.run([MAKE_WAV, wav, "50000",
                            f"tone=*:{hz}:{dbfs},noise={noise},seed={seed},delay=2:-55555,"
                            "delay=7:12345.6,gain=4:-6"], check=True)
            doc, _ = self.analyse(wav, "--every", "0.4", "--fft-size", "4096")
            s = doc["series"]
            self.assertEqual(len(s["blocks"]), 5)
            for b in s["blocks"]:
                for c in b["channels"]:
                    ch = c["channel"]
                    with self.subTest(dbfs=dbfs, block=b["first_sample"], channel=ch):
                        delay = {2: -55555, 7: 12345.6}.get(ch, 0.0) * 1e-9
                        self.assertAlmostEqual(c["level_dbfs"], dbfs - (6 if ch == 4 else 0),
                                               delta=0.02)
                        self.assertAlmostEqual(c["frequency_hz"], hz, delta=1e-3)
                        self.assertAlmostEqual(c["phase_deg"], wrap(-360 * hz * delay),
                                               delta=0.01)

    def test_a_block_equals_a_single_analysis_of_its_samples(self):
        doc, _ = self.analyse(self.wav, "--every", "0.37", "--fft-size", "4096")
        s = doc["series"]
        pairs = {"level_dbfs": "fundamental_dbfs", "dc_dbfs": "dc_dbfs", "dc_codes": "dc_codes",
                 "frequency_hz": "fundamental_hz", "snr_db": "snr_db", "thd_db": "thd_db",
                 "thd_is_bound": "thd_is_bound", "tone": "tone"}
        for b in (s["blocks"][0], s["blocks"][7], s["blocks"][-1]):
            single, _ = self.analyse(self.wav, "--start", repr(b["first_sample"] / RATE),
                                     "--averages", str(s["records_per_block"]), "--fft-size",
                                     "4096")
            self.assertEqual(single["first_frame"], b["first_sample"])
            for c, f in zip(b["channels"], single["channels"]):
                for ours, theirs in pairs.items():
                    with self.subTest(block=b["first_sample"], channel=c["channel"], key=ours):
                        self.assertEqual(c[ours], f[theirs])

    def test_a_block_longer_than_the_pieces_it_is_read_in_equals_a_single_analysis(self):
        # A block is read a few records at a time (8 MiB of doubles: 128 records of 1024
        # samples of 8 channels), and its phases from a second reading when it is longer: the
        # whole file as one block of 190 records (a piece of 128 and one of 62), and blocks of
        # 2.8 s (66 records, one piece, kept for the phases), give a single analysis's figures
        # and the words' phases.
        pairs = {"level_dbfs": "fundamental_dbfs", "dc_dbfs": "dc_dbfs", "dc_codes": "dc_codes",
                 "frequency_hz": "fundamental_hz", "snr_db": "snr_db", "thd_db": "thd_db",
                 "thd_is_bound": "thd_is_bound", "tone": "tone"}
        for every, records in ((repr(self.FRAMES / RATE), 190), ("2.8", 66)):
            doc, _ = self.analyse(self.wav, "--every", every, "--fft-size", "1024")
            s = doc["series"]
            self.assertEqual(s["records_per_block"], records)
            for b in s["blocks"]:
                single, _ = self.analyse(self.wav, "--start", repr(b["first_sample"] / RATE),
                                         "--averages", str(records), "--fft-size", "1024")
                self.assertEqual(single["first_frame"], b["first_sample"])
                for c, f in zip(b["channels"], single["channels"]):
                    with self.subTest(every=every, block=b["first_sample"], channel=c["channel"]):
                        for ours, theirs in pairs.items():
                            self.assertEqual(c[ours], f[theirs], ours)
                        self.assertAlmostEqual(
                            c["phase_deg"], wrap(-360e-6 * DELAY.get(c["channel"], 0.0)),
                            delta=0.01)

    def test_the_reference_option_moves_every_phase(self):
        doc, _ = self.analyse(self.wav, "--every", "1", "--fft-size", "8192", "--reference", "5")
        s = doc["series"]
        self.assertEqual(s["reference"], 5)
        for b in s["blocks"]:
            for c in b["channels"]:
                truth = wrap(-360e-6 * (DELAY.get(c["channel"], 0.0) - DELAY[5]))
                self.assertAlmostEqual(c["phase_deg"], truth, delta=0.01)

    def test_csv_rows_are_the_json_at_full_precision(self):
        out = self.path("series.csv")
        doc, _ = self.analyse(self.wav, "--every", "0.37", "--fft-size", "4096", "--csv", out)
        s = doc["series"]
        with open(out, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 8 * len(s["blocks"]) + len(s["skipped"]))
        names = ["start_s", "first_sample", "channel", "tone", "level_dbfs", "dc_dbfs",
                 "dc_codes", "frequency_hz", "snr_db", "thd_db", "thd_is_bound", "phase_deg",
                 "note"]
        self.assertEqual(list(rows[0].keys()), names)
        measured = [r for r in rows if r["channel"] != ""]
        for r, (b, c) in zip(measured, [(b, c) for b in s["blocks"] for c in b["channels"]]):
            self.assertEqual(int(r["first_sample"]), b["first_sample"])
            self.assertEqual(float(r["start_s"]), b["start_s"])
            for key in ("level_dbfs", "dc_dbfs", "dc_codes", "frequency_hz", "snr_db",
                        "thd_db", "phase_deg"):
                self.assertEqual(float(r[key]), c[key], key)
            self.assertEqual(r["note"], "")
        # The partial block at the end: a row of its own, in the file's order, with why.
        self.assertEqual(rows[-1]["channel"], "")
        self.assertEqual(int(rows[-1]["first_sample"]), s["skipped"][-1]["first_sample"])
        self.assertTrue(rows[-1]["note"].startswith("skipped: the recording ends "), rows[-1])
        self.assertEqual(rows[-1]["level_dbfs"], "")

    def test_an_every_as_long_as_the_file_is_one_block(self):
        doc, _ = self.analyse(self.wav, "--every", repr(self.FRAMES / RATE), "--fft-size",
                              "65536")
        s = doc["series"]
        self.assertEqual([b["first_sample"] for b in s["blocks"]], [0])
        self.assertEqual(s["skipped"], [])
        self.assertEqual(s["records_per_block"], 2)
        longer = run(self.wav, "--every", repr((self.FRAMES + 1) / RATE))
        self.assertEqual(longer.returncode, 3, longer.stderr)
        self.assertIn(f"give an --every of at most {self.FRAMES / RATE:.10g} s", longer.stderr)


class Gaps(Work):
    """Blocks of 1000 samples over 10,500 samples: ten whole blocks and a partial one."""
    FRAMES = 10500
    EVERY = repr(1000 / RATE)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        n = np.arange(cls.FRAMES)
        x = 0.5 * np.sin(2 * np.pi * 1000 * n / RATE)
        cls.data = np.stack([x, -x], axis=1)

    def expected(self, exact, ranges, damaged=()):
        """The blocks that hold a gap: an exact one just before sample s lies in [a, b) when
        a < s < b; every sample of a range or a damaged sample is kept out."""
        out = []
        for k in range(10):
            a, b = 1000 * k, 1000 * (k + 1)
            if any(a < s < b for s in exact) or any(f < b and a <= l for f, l in ranges) or \
                    any(a <= s < b for s in damaged):
                out.append(a)
        return out + [10000]

    def test_blocks_across_a_gap_are_left_out_exactly_where_it_lies(self):
        cases = [
            # exact places, ranges (first, last)
            ([2500], []),
            ([3000], []),  # on a block boundary: between two blocks, in neither
            ([1], []),  # the first block
            ([9999], []),  # the last whole block
            ([10000, 10400], []),  # in the partial block only
            ([], [(2999, 3000)]),  # a range across a boundary spoils both blocks
            ([], [(0, 10)]),
            ([], [(9990, 10400)]),
            ([500, 7000], [(4100, 6200), (9000, 9001)]),
        ]
        wav = self.path("gaps.wav")
        soundfile.write(wav, self.data, int(RATE), subtype="PCM_24")
        for exact, ranges in cases:
            losses = [{"sampleIndex": s} for s in exact] + [
                {"sampleIndex": f, "sampleIndexLast": l, "uncertainFrames": [f, l]}
                for f, l in ranges]
            with open(wav + ".json", "w") as f:
                json.dump({"sampleRateHz": RATE, "losses": losses}, f)
            with self.subTest(exact=exact, ranges=ranges):
                doc, result = self.analyse(wav, "--every", self.EVERY, "--fft-size", "512")
                s = doc["series"]
                skipped = [k["first_sample"] for k in s["skipped"]]
                self.assertEqual(skipped, self.expected(exact, ranges))
                self.assertEqual(sorted(skipped[:-1] + [b["first_sample"] for b in s["blocks"]]),
                                 list(range(0, 10000, 1000)))
                for k in s["skipped"][:-1]:
                    self.assertIn("the recording lost data", k["why"])
                self.assertIn("partial block", s["skipped"][-1]["why"])
                if exact == [2500]:
                    self.assertEqual(s["skipped"][0]["why"],
                                     "the recording lost data just before sample 2500")
                    self.assertIn("skipped: the block at 0.081920 s (sample 2000): the "
                                  "recording lost data just before sample 2500", result.stdout)
                if ranges == [(2999, 3000)]:
                    self.assertIn("somewhere in samples 2999 to 3000", s["skipped"][1]["why"])

    def test_blocks_with_a_damaged_sample_are_left_out(self):
        data = self.data.copy()
        data[4321, 1] = np.nan
        data[8000, 0] = np.inf
        wav = self.path("damaged.wav")
        soundfile.write(wav, data, int(RATE), subtype="FLOAT")
        doc, _ = self.analyse(wav, "--every", self.EVERY, "--fft-size", "512",
                              "--sample-rate", str(RATE))
        s = doc["series"]
        self.assertEqual([k["first_sample"] for k in s["skipped"]],
                         self.expected([], [], damaged=[4321, 8000]))
        self.assertIn("sample 4321 of channel 1 is not a number", s["skipped"][0]["why"])
        self.assertIn("sample 8000 of channel 0 is +infinity", s["skipped"][1]["why"])

    def test_the_report_plots_every_figure_against_time_and_lists_what_was_left_out(self):
        wav = self.path("report.wav")
        soundfile.write(wav, self.data, int(RATE), subtype="PCM_24")
        with open(wav + ".json", "w") as f:
            json.dump({"sampleRateHz": RATE, "losses": [{"sampleIndex": 2500}]}, f)
        html = self.path("report.html")
        self.analyse(wav, "--every", self.EVERY, "--fft-size", "512", "--report", html)
        with open(html, encoding="utf-8") as f:
            root = ET.fromstring(f.read())
        plots = {s.get("id"): s for s in root.iter(SVG + "svg")}
        for name in ("level", "frequency", "snr", "thd", "dc", "phase"):
            with self.subTest(plot=name):
                svg = plots["series-" + name]
                paths = [p for p in svg.iter(SVG + "path") if p.get("class") == "series"]
                self.assertEqual(len(paths), 2)  # one per channel
                # Broken at the skipped block: two runs of points, 2 and 7 blocks.
                self.assertEqual(paths[0].get("d").count("M"), 2)
                shaded = [r for r in svg.iter(SVG + "rect") if r.get("class") == "skipped"]
                self.assertEqual(len(shaded), 2)
                self.assertIn("just before sample 2500", shaded[0].findtext(SVG + "title"))
        table = [t for t in root.iter("table") if t.get("id") == "series-skipped"]
        self.assertEqual(len(table), 1)
        self.assertEqual(len(list(table[0].iter("tr"))), 3)


class Refusals(Work):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = cls.path("short.wav")
        subprocess.run([MAKE_WAV, cls.wav, "20000", "tone=*:1000:-1,noise=-120"], check=True)

    def test_bad_blocks_and_outputs_are_refused_before_anything_is_written(self):
        json_out, html_out, csv_out = (self.path(n) for n in ("f.json", "r.html", "s.csv"))
        cases = [
            (["--every", "0"], 2, "must be a finite number of seconds above 0"),
            (["--every", "-1"], 2, "above 0"),
            (["--every", "nan"], 2, "above 0"),
            (["--every", "inf"], 2, "above 0"),
            (["--every", "1s"], 2, "above 0"),
            (["--every", "0.82"], 3, "longer than"),
            (["--every", "1e300"], 3, "give an --every of at most 0.8192 s"),
            (["--every", "1e-300"], 3, "shorter than one FFT record"),
            # 4096 samples at 24414.0625 Hz are 0.167772 s.
            (["--every", "0.1", "--fft-size", "4096"], 3,
             "shorter than one FFT record (--fft-size 4096: 0.167772 s"),
            (["--csv", csv_out], 2, "--csv requires --every"),
            (["--every", "0.2", "--reference", "8", "--fft-size", "4096"], 2,
             "--reference names channel 8"),
            (["--every", "0.2", "--csv", self.wav], 2, "--csv"),
            (["--every", "0.2", "--csv", self.wav + ".json"], 2, "its sidecar"),
            (["--every", "0.2", "--json", json_out, "--csv", json_out], 2,
             "--csv " + json_out + " is the file --json names"),
            (["--every", "0.2", "--report", html_out, "--csv", "./" + os.path.relpath(
                html_out)], 2, "the file --report names"),
        ]
        with open(self.wav, "rb") as f:
            recording = f.read()
        for options, status, words in cases:
            with self.subTest(options=options):
                result = run(self.wav, *options)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertEqual(result.stdout, "")
                for out in (json_out, html_out, csv_out):
                    self.assertFalse(os.path.exists(out), out)
        with open(self.wav, "rb") as f:
            self.assertEqual(f.read(), recording)
        self.assertTrue(os.path.exists(self.wav + ".json"))


if __name__ == "__main__":
    unittest.main()
