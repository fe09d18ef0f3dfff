#!/usr/bin/python3
"""adcboard-analyse --transfer as a user meets it: on a recording of the simulated bench's common
noise through inputs of known gain and delay, every bin of its JSON against the truth, its table
and its report's plots; its exit statuses and notes on input it cannot measure.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav).
"""
import json
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import numpy as np
import soundfile

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
RATE = 195312.5
FRAMES = 1 << 20
SVG = "{http://www.w3.org/2000/svg}"
# Per input: gain dB, delay ns (channels not listed have neither).
INPUTS = {1: (-0.5, 20480.5), 2: (3.0, -1234.567), 5: (-6.0, 2560.0), 7: (0.0, 0.3)}


def truth(channel):
    return INPUTS.get(channel, (0.0, 0.0))


def run(*args):
    return subprocess.run([ANALYSE, *args], capture_output=True, text=True)


class Transfer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.wav = os.path.join(cls.work.name, "common.wav")
        words = ["common=-26"] + [f"gain={c}:{g},delay={c}:{d}" for c, (g, d) in INPUTS.items()]
        subprocess.run([MAKE_WAV, cls.wav, str(FRAMES), ",".join(words), str(RATE)], check=True)
        cls.docs, cls.tables = {}, {}
        for reference in (None, 2):
            out = os.path.join(cls.work.name, f"ref{reference}.json")
            options = ["--fft-size", str(FRAMES), "--transfer", "--json", out]
            if reference is not None:
                options += ["--reference", str(reference), "--report",
                            os.path.join(cls.work.name, "report.html")]
            result = run(cls.wav, *options)
            assert result.returncode == 0, result.stderr
            with open(out) as f:
                text = f.read()
            assert "NaN" not in text
            cls.docs[reference] = json.loads(text)["transfer"]
            cls.tables[reference] = result.stdout

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def test_every_coherent_bin_within_a_hundredth_of_the_truth(self):
        for reference, expected in ((None, 0), (2, 2)):
            doc = self.docs[reference]
            # By default the lowest channel with a tone: every line of the common noise reads as
            # one in a 2^20-point spectrum, so channel 0.
            self.assertEqual(doc["reference"], expected)
            self.assertEqual((doc["segment_size"], doc["segments"], doc["window"]),
                             (4096, 511, "rect"))
            self.assertEqual([c["channel"] for c in doc["channels"]],
                             [c for c in range(8) if c != expected])
            ref_gain, ref_delay = truth(expected)
            for c in doc["channels"]:
                with self.subTest(reference=expected, channel=c["channel"]):
                    gain, delay = truth(c["channel"])
                    gain, delay = gain - ref_gain, delay - ref_delay
                    f = np.array(c["frequency_hz"])
                    self.assertEqual(f.size, 2047)
                    np.testing.assert_allclose(np.diff(f), RATE / 4096, rtol=1e-12)
                    coherence = np.array(c["coherence"], dtype=float)
                    band = (f <= 0.4 * RATE) & (coherence > 0.99)
                    self.assertEqual(band.sum(), 1638)  # every line of the band is trusted
                    g = np.array(c["gain_db"], dtype=float)[band]
                    phase = np.array(c["phase_deg"], dtype=float)[band]
                    self.assertLess(np.max(np.abs(g - gain)), 0.01)
                    error = (phase + 360 * f[band] * delay * 1e-9 + 180) % 360 - 180
                    self.assertLess(np.max(np.abs(error)), 0.01)
                    self.assertTrue(np.all((phase > -180) & (phase <= 180)))
                    self.assertEqual(c["coherent_bins"], 2047)
                    self.assertAlmostEqual(c["gain_db_mean"], gain, delta=1e-3)
                    self.assertAlmostEqual(c["delay_ns"], delay, delta=0.01)
                    self.assertLess(c["gain_db_deviation"], 0.01)
                    self.assertLess(c["phase_deviation_deg"], 0.01)
        # The table's summary says the same: channel 1 is 20480.5 ns behind channel 2's
        # -1234.567 ns, 3.5 dB below its +3 dB.
        table = self.tables[2]
        self.assertIn("transfer function against channel 2", table)
        summary = table[table.index("transfer function against channel 2"):]
        row = next(line.split() for line in summary.splitlines() if line.startswith(" 1 "))
        self.assertEqual(row[4], "-3.5000")
        self.assertEqual(row[6], "21715.067")

    def test_report_plots_gain_phase_and_coherence(self):
        root = ET.parse(self.path("report.html")).getroot()
        svgs = {s.get("id"): s for s in root.iter(SVG + "svg")}
        for ident in ("transfer-gain", "transfer-phase", "transfer-coherence"):
            with self.subTest(plot=ident):
                self.assertIn(ident, svgs)
                paths = [p for p in svgs[ident].iter(SVG + "path") if p.get("class") == "transfer"]
                self.assertEqual(len(paths), 7)
                for p in paths:
                    self.assertGreater(p.get("d").count("L"), 100)
        text = ET.tostring(root, encoding="unicode")
        self.assertIn("Transfer function against channel 2", text)

    def test_options_it_cannot_honour_exit_2_before_anything_is_written(self):
        out = self.path("refused.json")
        cases = [
            (["--reference", "8"], ["--reference names channel 8", "channels 0 to 7"]),
            (["--fft-size", "16384", "--averages", "4", "--transfer-segment", "131072"],
             ["--transfer-segment 131072 is longer than the 65536 samples analysed"]),
            (["--transfer-segment", str(2 * FRAMES)], ["power of two from 64 to 1048576"]),
            (["--transfer-segment", "1000"], ["power of two"]),
            (["--transfer-window", "kaiser"], ["kaiser"]),
            (["--reference", "-1"], ["--reference"]),
        ]
        for options, words in cases:
            with self.subTest(options=options):
                result = run(self.wav, "--transfer", "--json", out, *options)
                self.assertEqual(result.returncode, 2, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertFalse(os.path.exists(out))
        # The transfer function's own options need --transfer.
        result = run(self.wav, "--transfer-segment", "8192")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--transfer", result.stderr)

    def test_what_it_cannot_measure_is_a_note(self):
        rng = np.random.default_rng(3)
        one = self.path("one.wav")
        soundfile.write(one, 0.01 * rng.standard_normal((65536, 1)), 48000, subtype="PCM_24")
        apart = self.path("apart.wav")
        subprocess.run([MAKE_WAV, apart, "65536", "noise=-50", str(RATE)], check=True)
        for wav, note in ((one, "this recording has one"), (apart, "share no signal")):
            with self.subTest(wav=os.path.basename(wav)):
                out = self.path("note.json")
                result = run(wav, "--fft-size", "16384", "--averages", "4", "--transfer", "--json",
                             out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("note: transfer: ", result.stdout)
                self.assertIn(note, result.stdout)
                with open(out) as f:
                    doc = json.load(f)["transfer"]
                self.assertTrue(any(note in n for n in doc["notes"]), doc["notes"])
                if wav == apart:
                    self.assertEqual(len(doc["channels"]), 7)
                    for c in doc["channels"]:
                        self.assertEqual(c["coherent_bins"], 0)
                        self.assertIsNone(c["delay_ns"])
                        # About 1 / 20 for 31 segments overlapping by half.
                        self.assertLess(np.mean(c["coherence"]), 0.1)
                else:
                    self.assertEqual(doc["channels"], [])
        # Without --transfer there is none.
        result = run(apart, "--fft-size", "16384", "--json", self.path("none.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("none.json")) as f:
            self.assertIsNone(json.load(f)["transfer"])


if __name__ == "__main__":
    unittest.main()
