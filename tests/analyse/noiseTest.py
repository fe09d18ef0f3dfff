#!/usr/bin/python3
"""adcboard-analyse's noise figures against the truths the simulated bench's words set: the
density of white noise (noise=), the A-weighted noise (|A(f)|^2 integrated here with
scipy.integrate.quad), the noise in a band, AES17's dynamic range of a -60 dBFS tone, noise in
volts and effective and noise-free bits against numpy on the same samples; and the refusals of
--full-scale and --band, and of a sidecar's absurd full scale.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav), RECORD (adcboard-record-sim,
optional).
"""
import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
import soundfile
from scipy import integrate

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
RECORD = os.environ.get("RECORD")
FRAMES = 2**20
RATE = 195312.5
# The 24-bit rounding adds q^2 / 12 of white noise (q = 2^-23 of full scale) to every sample.
QUANTISATION = 2.0**-46 / 12
POLES = (20.598997, 107.65265, 737.86223, 12194.217)


def a_squared(f):
    """|A(f)|^2 of IEC 61672's A-weighting from its pole frequencies, 1 at 1 kHz."""
    def raw(f):
        f1, f2, f3, f4 = POLES
        s = f * f
        return (f4**4 * s**4) / ((s + f1**2)**2 * (s + f2**2) * (s + f3**2) * (s + f4**2)**2)
    return raw(f) / raw(1000.0)


def a_share(lo, hi, rate):
    """The A-weighted share of white noise spread over 0 .. rate / 2 that falls in lo .. hi."""
    points = [p for p in (20, 100, 700, 1000, 12000) if lo < p < hi]
    area, _ = integrate.quad(a_squared, lo, hi, points=points or None, limit=400)
    return area / (rate / 2)


def noise_power(dbfs):
    """Mean square (full-scale units) of noise=DBFS after the 24-bit rounding."""
    return 0.5 * 10 ** (dbfs / 10) + QUANTISATION


def dbfs(power):
    return 10 * math.log10(power / 0.5)


def make_wav(path, words, frames=FRAMES, rate=RATE):
    subprocess.run([MAKE_WAV, path, str(frames), words, repr(rate)], check=True)


def analyse(wav, *options, fft_size=FRAMES):
    out = wav + ".figures.json"
    result = subprocess.run([ANALYSE, wav, "--fft-size", str(fft_size), "--json", out, *options],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    with open(out) as f:
        return json.load(f), result


def samples(wav):
    data, _ = soundfile.read(wav, dtype="int32")
    return (data >> 8) / 2.0**23


class WhiteNoise(unittest.TestCase):
    """noise= at three levels and seeds; channel 1 carries a tone between bins, the others are
    idle, channel 2 with an offset of a tenth of full scale (its samples all positive)."""
    LEVELS = [(-60, 11), (-90, 12), (-120, 13)]

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.runs = {}
        for level, seed in cls.LEVELS:
            wav = os.path.join(cls.work, f"white{-level}.wav")
            make_wav(wav, f"noise={level},seed={seed},tone=1:1000.37:-1,offset=2:-20")
            cls.runs[level] = {
                "wav": wav,
                "plain": analyse(wav, "--full-scale", "0:2.5,1:10,3:0.001")[0],
                "audio": analyse(wav, "--band", "20:20000")[0],
                "upper": analyse(wav, "--band", "1000:50000")[0],
            }
        cls.worst = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)
        print("\nworst errors against the truths:", {k: round(v, 4) for k, v in
                                                        cls.worst.items()})

    def near(self, what, got, expected, tolerance):
        self.assertIsNotNone(got, what)
        error = abs(got - expected)
        self.worst[what] = max(self.worst.get(what, 0.0), error)
        self.assertLessEqual(error, tolerance, f"{what}: {got} against {expected}")

    def test_density_and_a_weighted_noise_match_the_noise_word(self):
        whole = a_share(0, RATE / 2, RATE)
        for level, _ in self.LEVELS:
            truth = noise_power(level)
            for c in self.runs[level]["plain"]["channels"]:
                with self.subTest(level=level, channel=c["channel"]):
                    n = c["noise"]
                    self.assertEqual(n["band_hz"], [0, RATE / 2])
                    self.near("density dBFS/Hz", n["density_dbfs_per_hz"],
                              dbfs(truth) - 10 * math.log10(RATE / 2), 0.2)
                    self.near("A-weighted dBFS", c["noise_a_dbfs"], dbfs(truth * whole), 0.1)
                    self.near("effective bits (truth)", n["effective_bits"],
                              math.log2(2 / math.sqrt(truth)), 0.01)

    def test_noise_in_volts_where_the_full_scale_is_given(self):
        volts = {0: 2.5, 1: 10, 3: 0.001}
        for level, _ in self.LEVELS:
            doc = self.runs[level]["plain"]
            x = samples(self.runs[level]["wav"])
            self.assertEqual(doc["full_scale_from"], "option")
            truth = noise_power(level)
            for c in doc["channels"]:
                n = c["noise"]
                ch = c["channel"]
                with self.subTest(level=level, channel=ch):
                    if ch not in volts:
                        self.assertIsNone(n["full_scale_volts"])
                        for key in ("rms_uv", "peak_to_peak_uv", "density_nv_per_rthz"):
                            self.assertIsNone(n[key])
                        continue
                    v = volts[ch]
                    self.assertEqual(n["full_scale_volts"], v)
                    self.near("rms uV (dB)", 20 * math.log10(n["rms_uv"] / (math.sqrt(truth)
                                                                            * v * 1e6)), 0, 0.2)
                    self.near("density nV/rtHz (dB)", 20 * math.log10(
                        n["density_nv_per_rthz"] / (math.sqrt(truth / (RATE / 2)) * v * 1e9)),
                        0, 0.2)
                    if ch == 1:  # the tone moves the samples: no peak-to-peak
                        self.assertIsNone(n["peak_to_peak_uv"])
                        self.assertIsNone(n["peak_to_peak_samples"])
                        continue
                    spread = np.ptp(x[:, ch])
                    self.assertAlmostEqual(n["peak_to_peak_uv"], spread * v * 1e6,
                                           delta=1e-9 * spread * v * 1e6)
                    self.assertEqual(n["peak_to_peak_samples"], FRAMES)

    def test_effective_and_noise_free_bits_against_numpy(self):
        for level, _ in self.LEVELS:
            x = samples(self.runs[level]["wav"])
            for c in self.runs[level]["plain"]["channels"]:
                ch = c["channel"]
                if ch == 1:
                    self.assertIsNone(c["noise"]["noise_free_bits"])
                    continue
                with self.subTest(level=level, channel=ch):
                    y = x[:, ch]
                    self.near("effective bits (numpy)", c["noise"]["effective_bits"],
                              math.log2(2 / np.std(y)), 0.01)
                    self.near("noise-free bits", c["noise"]["noise_free_bits"],
                              math.log2(2 / np.ptp(y)), 1e-9)
                    # Beside them, the idle channel's dynamic range and its A-weighted one.
                    self.assertEqual(c["dynamic_range_method"], "idle_noise")
                    self.assertAlmostEqual(c["dynamic_range_db"], -c["noise_dbfs"], places=9)
                    self.assertAlmostEqual(c["dynamic_range_a_db"], -c["noise_a_dbfs"], places=9)

    def test_band_takes_its_share_of_white_noise(self):
        for level, _ in self.LEVELS:
            truth = noise_power(level)
            for run, (lo, hi) in (("audio", (20, 20000)), ("upper", (1000, 50000))):
                doc = self.runs[level][run]
                self.assertEqual(doc["band_hz"], [lo, hi])
                share = (hi - lo) / (RATE / 2)
                for c in doc["channels"]:
                    with self.subTest(level=level, band=run, channel=c["channel"]):
                        self.assertEqual(c["noise"]["band_hz"], [lo, hi])
                        self.near("band noise dBFS", c["noise_dbfs"], dbfs(truth * share), 0.1)
                        self.near("band density", c["noise"]["density_dbfs_per_hz"],
                                  dbfs(truth) - 10 * math.log10(RATE / 2), 0.2)
                        self.near("band A-weighted", c["noise_a_dbfs"],
                                  dbfs(truth * a_share(lo, hi, RATE)), 0.1)
                        if c["channel"] == 1:
                            self.near("band SNR", c["snr_db"], -1 - dbfs(truth * share), 0.1)

    def test_a_weighting_follows_the_recordings_own_rate(self):
        for rate in (24414.0625, 48828.125):
            wav = os.path.join(self.work, f"rate{rate}.wav")
            make_wav(wav, "noise=-100,seed=5", frames=2**18, rate=rate)
            doc, _ = analyse(wav, fft_size=2**18)
            truth = noise_power(-100) * a_share(0, rate / 2, rate)
            for c in doc["channels"]:
                with self.subTest(rate=rate, channel=c["channel"]):
                    self.near("A-weighted dBFS", c["noise_a_dbfs"], dbfs(truth), 0.1)


class DynamicRange(unittest.TestCase):
    """AES17's -60 dBFS method on tones in and out of its window, with a harmonic the band can
    leave out."""
    NOISE = -100
    HARMONIC = -30  # dBc: the second harmonic of a -60 dBFS tone stands at -90 dBFS

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.wav = os.path.join(cls.work, "dr.wav")
        # Channel 2: -60 dBFS; 3: -55 (inside the window); 4: -40 and 5: -75 (outside).
        make_wav(cls.wav, f"noise={cls.NOISE},seed=21,harmonic=2:{cls.HARMONIC},"
                          "tone=2:1000.37:-60,tone=3:2997.1:-55,tone=4:5000:-40,tone=5:700:-75")
        cls.whole, _ = analyse(cls.wav)
        cls.audio, _ = analyse(cls.wav, "--band", "20:20000")
        # Above the second harmonic of channel 2's tone (and the tone), which the band leaves
        # out; wide, so that its A-weighted noise is measured as closely as the whole band's.
        cls.high, _ = analyse(cls.wav, "--band", "2100:97656.25")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def truth(self, tone_hz, tone_dbfs, lo, hi, weighted):
        noise = noise_power(self.NOISE) * (a_share(lo, hi, RATE) if weighted else
                                           (hi - lo) / (RATE / 2))
        harmonic_hz = 2 * tone_hz
        harmonic = 0.5 * 10 ** ((tone_dbfs + self.HARMONIC) / 10) if lo <= harmonic_hz <= hi \
            else 0.0
        if weighted:
            harmonic *= a_squared(harmonic_hz)
        return -dbfs(noise + harmonic)

    def test_dynamic_range_of_tones_near_minus_60_dbfs(self):
        for doc, (lo, hi) in ((self.whole, (0, RATE / 2)), (self.audio, (20, 20000)),
                              (self.high, (2100, RATE / 2))):
            channels = doc["channels"]
            for ch, hz, level in ((2, 1000.37, -60), (3, 2997.1, -55)):
                c = channels[ch]
                with self.subTest(band=(lo, hi), channel=ch):
                    self.assertEqual(c["dynamic_range_method"], "aes17")
                    self.assertAlmostEqual(c["dynamic_range_db"],
                                           self.truth(hz, level, lo, hi, False), delta=0.1)
                    self.assertAlmostEqual(c["dynamic_range_a_db"],
                                           self.truth(hz, level, lo, hi, True), delta=0.1)
                    self.assertAlmostEqual(c["dynamic_range_db"],
                                           -c["thdn_db"] - c["fundamental_dbfs"], places=9)
                    self.assertAlmostEqual(c["snr_a_db"], level - c["noise_a_dbfs"], delta=0.05)
            for ch in (4, 5):
                with self.subTest(band=(lo, hi), channel=ch, outside_window=True):
                    self.assertTrue(channels[ch]["tone"])
                    self.assertIsNone(channels[ch]["dynamic_range_db"])
                    self.assertIsNone(channels[ch]["dynamic_range_a_db"])
                    self.assertIsNone(channels[ch]["dynamic_range_method"])

    def test_band_leaves_out_the_harmonics_beyond_it(self):
        # THD counts every harmonic; THD+N only those inside the band.
        c = self.high["channels"][2]
        self.assertAlmostEqual(c["thd_db"], self.HARMONIC, delta=0.1)
        share = (RATE / 2 - 2100) / (RATE / 2)
        self.assertAlmostEqual(c["thdn_db"], dbfs(noise_power(self.NOISE) * share) + 60,
                               delta=0.1)
        self.assertAlmostEqual(self.audio["channels"][2]["thdn_db"],
                               10 * math.log10(10 ** (self.HARMONIC / 10) +
                                               noise_power(self.NOISE) * (19980 / (RATE / 2)) /
                                               (0.5 * 1e-6)), delta=0.1)
        # The default band is the whole band: today's figures.
        self.assertIsNone(self.whole["band_hz"])
        self.assertEqual(self.whole["channels"][2]["noise"]["band_hz"], [0, RATE / 2])


class Report(unittest.TestCase):
    def test_report_shows_the_noise_its_density_and_the_gaussian_of_an_idle_channel(self):
        import xml.etree.ElementTree as ET
        svg = "{http://www.w3.org/2000/svg}"
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "idle.wav")
            make_wav(wav, "noise=-100,tone=0:1000:-60", frames=32768, rate=48828.125)
            html = os.path.join(work, "r.html")
            subprocess.run([ANALYSE, wav, "--fft-size", "32768", "--report", html,
                            "--full-scale", "2.5"], check=True, stdout=subprocess.DEVNULL)
            with open(html, encoding="utf-8") as f:
                root = ET.fromstring(f.read())
        plots = {s.get("id"): s for s in root.iter(svg + "svg")}
        density = plots["density"]
        lines = [p for p in density.iter(svg + "polyline") if p.get("class") == "density"]
        self.assertEqual(len(lines), 8)
        self.assertEqual(len([p for p in density.iter(svg + "polyline")
                              if p.get("class") == "a-weighting"]), 1)
        # With every channel's volts the density is in nV/rtHz; decades on the frequency axis.
        self.assertIn("nV", density.findtext(svg + "title"))
        labels = ["".join(t.itertext()) for t in density.iter(svg + "text")]
        for decade in ("10", "100", "1000", "10000"):
            self.assertIn(decade, labels)
        # The Gaussian peaks where the tallest bars do (channel 1, idle: 8 codes of RMS).
        histogram = plots["histogram"]
        gauss = [p for p in histogram.iter(svg + "polyline") if p.get("class") == "gaussian"]
        self.assertEqual(len(gauss), 1)
        bars = [float(r.get("y")) for r in histogram.iter(svg + "rect")
                if r.get("height") and float(r.get("height")) > 0 and r.get("fill") is None]
        top = min(float(pt.split(",")[1]) for pt in gauss[0].get("points").split())
        self.assertAlmostEqual(top, min(bars), delta=0.1 * (float(histogram.get("height")) -
                                                            min(bars)))
        table = [t for t in root.iter("table") if t.get("id") == "noise"][0]
        rows = list(table.iter("tr"))[1:]
        self.assertEqual(len(rows), 8)
        cells = ["".join(td.itertext()) for td in rows[0].iter("td")]
        self.assertEqual(cells[-1], "aes17")
        self.assertEqual(["".join(td.itertext()) for td in rows[1].iter("td")][-1], "idle_noise")


def run(*args, cwd=None):
    return subprocess.run([ANALYSE, *args], capture_output=True, text=True, cwd=cwd)


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.wav = os.path.join(cls.work, "short.wav")
        make_wav(cls.wav, "noise=-90", frames=16384, rate=24414.0625)
        with open(cls.wav + ".json") as f:
            cls.sidecar = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_bad_full_scale_and_band_exit_2_before_anything_is_written(self):
        cases = [
            # options, words the message must hold
            (["--full-scale", "0"], ["--full-scale", "1e-09 to 10000", ": 0"]),
            (["--full-scale", "-1"], ["1e-09 to 10000", "-1"]),
            (["--full-scale", "nan"], ["1e-09 to 10000", "nan"]),
            (["--full-scale", "inf"], ["1e-09 to 10000", "inf"]),
            (["--full-scale", "1e400"], ["1e-09 to 10000", "1e400"]),
            (["--full-scale", "1e5"], ["1e-09 to 10000"]),
            (["--full-scale", "x"], ["1e-09 to 10000", "x"]),
            (["--full-scale", ""], ["1e-09 to 10000"]),
            (["--full-scale", "0x10"], ["1e-09 to 10000"]),
            (["--full-scale", "9:1"], ["channel 9", "channels 0 to 7"]),
            (["--full-scale", "0:1,0:2"], ["channel 0 is named twice"]),
            (["--full-scale", "0:1,"], ["CH:VOLTS"]),
            (["--full-scale", "1,2:3"], ["CH:VOLTS"]),
            (["--full-scale", "0:0"], ["channel 0", "1e-09 to 10000"]),
            (["--full-scale", "a:1"], ["CH:VOLTS"]),
            (["--band", "5000:20"], ["low edge", "below its high edge"]),
            (["--band", "20:20"], ["below its high edge"]),
            (["--band", "-1:20"], ["0 Hz or more"]),
            (["--band", "nan:20"], ["LO:HI", "nan:20"]),
            (["--band", "20:inf"], ["LO:HI"]),
            (["--band", "20"], ["LO:HI"]),
            (["--band", "20:20000"], ["half the sample rate", "24414.0625 Hz", "12207.03125 Hz"]),
        ]
        out = os.path.join(self.work, "never.json")
        for options, words in cases:
            with self.subTest(options=options):
                result = run(self.wav, "--fft-size", "16384", "--json", out, *options)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(out))
        self.assertEqual(run(self.wav, "--fft-size", "16384", "--band", "0:12207.03125")
                         .returncode, 0)

    def figures_with_sidecar(self, full_scale, *options, **other):
        sidecar = dict(self.sidecar, **other)
        if full_scale is not None:
            sidecar["fullScaleVolts"] = full_scale
        with open(self.wav + ".json", "w") as f:
            json.dump(sidecar, f)
        return analyse(self.wav, *options, fft_size=16384)

    def test_sidecar_full_scale_used_unless_absurd_and_overridden_by_the_option(self):
        absurd = [0, -1, 1e5, 1e-12, "2.5", [2.5], True, {"9": 1}, {"x": 1}, {"0": "2"},
                  {"0": 0}, {"0": 1, "1": 1e300}]
        for value in absurd:
            with self.subTest(full_scale=value):
                doc, result = self.figures_with_sidecar(value)
                self.assertIn("fullScaleVolts", result.stderr)
                self.assertIn("not used", result.stderr)
                self.assertTrue(any("fullScaleVolts" in n for n in doc["notes"]), doc["notes"])
                self.assertIsNone(doc["full_scale_from"])
                self.assertTrue(all(c["noise"]["rms_uv"] is None for c in doc["channels"]))
        # Plausible: used, for the channels it names.
        doc, result = self.figures_with_sidecar({"1": 2.5, "7": 1e-3})
        self.assertEqual(result.stderr, "")
        self.assertEqual(doc["full_scale_from"], "sidecar")
        volts = [c["noise"]["full_scale_volts"] for c in doc["channels"]]
        self.assertEqual(volts, [None, 2.5, None, None, None, None, None, 1e-3])
        doc, _ = self.figures_with_sidecar(5.0)
        self.assertEqual({c["noise"]["full_scale_volts"] for c in doc["channels"]}, {5.0})
        self.assertIn("full scale in volts from the sidecar",
                      subprocess.run([ANALYSE, self.wav, "--fft-size", "16384"],
                                     capture_output=True, text=True).stdout)
        # The command line wins over the sidecar.
        doc, _ = self.figures_with_sidecar(5.0, "--full-scale", "3:2")
        self.assertEqual(doc["full_scale_from"], "option")
        self.assertEqual([c["noise"]["full_scale_volts"] for c in doc["channels"]],
                         [None] * 3 + [2] + [None] * 4)
        # Another recording's sidecar (another length): not its full scale either.
        doc, _ = self.figures_with_sidecar(5.0, samplesWritten=99)
        self.assertIsNone(doc["full_scale_from"])
        with open(self.wav + ".json", "w") as f:
            json.dump(self.sidecar, f)

    @unittest.skipUnless(RECORD, "the recorder on the simulated bench is not built")
    def test_the_recorders_full_scale_reaches_the_analyser(self):
        wav = os.path.join(self.work, "rec.wav")
        env = dict(os.environ, ADCBOARD_SIM="noise=-100")
        subprocess.run([RECORD, "-o", wav, "--samples", "16384", "--full-scale", "0:2.5,5:10",
                        "-q", "--no-realtime"], check=True, env=env, capture_output=True)
        with open(wav + ".json") as f:
            self.assertEqual(json.load(f)["fullScaleVolts"], {"0": 2.5, "5": 10})
        doc, _ = analyse(wav, fft_size=16384)
        self.assertEqual(doc["full_scale_from"], "sidecar")
        c = doc["channels"][5]["noise"]
        self.assertAlmostEqual(20 * math.log10(c["rms_uv"] / (math.sqrt(noise_power(-100)) * 10e6)),
                               0, delta=0.3)


if __name__ == "__main__":
    unittest.main()
