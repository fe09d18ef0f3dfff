#!/usr/bin/python3
"""Combinations of the analyser's features, and inputs at their edges, held to the simulated
bench's truths: each case is one that once gave a wrong figure.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav).
"""
import json
import math
import os
import subprocess
import unittest

from workDir import WorkDirTestCase

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
RATE = 25e6 / 4 / 4 / 64  # the recorder's rate, 24414.0625 Hz


def analyse(test, wav, *options):
    out = test.path("figures.json")
    run = subprocess.run([ANALYSE, wav, "--json", out, *options], capture_output=True, text=True)
    test.assertEqual(run.returncode, 0, run.stderr)
    with open(out) as f:
        return json.load(f), run.stdout


class TwoToneNoise(WorkDirTestCase):
    """A channel measured as intermodulation: its noise figures leave out both tones and their
    products, as its noise does, over the whole band and over --band."""

    def test_noise_figures_leave_out_the_tones(self):
        wav = self.path("twoTones.wav")
        noise = -110.0
        subprocess.run([MAKE_WAV, wav, "65536", "tone=0:60:-3,tone=0:7000:-15,tone=1:1900:-7,"
                        f"tone=1:2000:-7,poly=2:-80,poly=3:-80,noise={noise}"], check=True)
        rms = math.sqrt(0.5) * 10 ** (noise / 20)
        for band, share in ((None, 1.0), ((0.0, RATE / 20), 0.1)):
            options = ["--band", f"{band[0]}:{band[1]}"] if band else []
            figures, _ = analyse(self, wav, *options)
            for c in (0, 1):
                with self.subTest(band=band, channel=c):
                    f = figures["channels"][c]
                    self.assertIn(f["imd"]["kind"], ("smpte", "ccif"))
                    self.assertAlmostEqual(f["noise_dbfs"], noise + 10 * math.log10(share),
                                           delta=0.3)
                    width = (band[1] - band[0]) if band else RATE / 2
                    self.assertAlmostEqual(f["noise"]["density_dbfs_per_hz"],
                                           noise - 10 * math.log10(RATE / 2), delta=0.3)
                    self.assertAlmostEqual(f["noise"]["effective_bits"],
                                           math.log2(2 / (rms * math.sqrt(share))), delta=0.05)
                    self.assertLess(f["noise_a_dbfs"], noise + 1)
                    self.assertAlmostEqual(
                        f["noise"]["density_dbfs_per_hz"],
                        f["noise_dbfs"] - 10 * math.log10(width / (RATE / 2)) -
                        10 * math.log10(RATE / 2), delta=1e-6)


class SeriesAgainstSingle(WorkDirTestCase):
    """--every's blocks are single analyses of their samples: a block read with --start at its
    first sample and --averages its records gives the same figures."""

    def test_two_tone_channel_in_blocks(self):
        wav = self.path("twoTones.wav")
        subprocess.run([MAKE_WAV, wav, "50000", "tone=0:60:-3,tone=0:7000:-15,tone=1:1900:-7,"
                        "tone=1:2000:-7,tone=2:1000:-1,poly=3:-70,noise=-110"], check=True)
        series, _ = analyse(self, wav, "--fft-size", "16384", "--every", "1")
        block = series["series"]["blocks"][1]
        single, _ = analyse(self, wav, "--fft-size", "16384", "--start",
                            repr(block["first_sample"] / RATE))
        for c in (0, 1, 2):
            with self.subTest(channel=c):
                got, want = block["channels"][c], single["channels"][c]
                self.assertEqual(got["level_dbfs"], want["fundamental_dbfs"])
                self.assertEqual(got["snr_db"], want["snr_db"])
                self.assertEqual(got["thd_db"], want["thd_db"])


class LyingSidecar(WorkDirTestCase):
    """A sidecar's losses at the ends of what a whole number can say."""

    def test_loss_to_the_largest_sample_number(self):
        wav = self.path("tone.wav")
        subprocess.run([MAKE_WAV, wav, "40000", "tone=0:1000:-1,noise=-110"], check=True)
        top = 2 ** 63 - 1
        for loss in ({"sampleIndex": 10, "sampleIndexLast": top},
                     {"sampleIndex": 10, "uncertainFrames": [5, top]}):
            with self.subTest(loss=loss):
                with open(wav + ".json", "w") as f:
                    json.dump({"sampleRateHz": RATE, "channels": 8, "samplesWritten": 40000,
                               "losses": [loss]}, f)
                run = subprocess.run([ANALYSE, wav, "--fft-size", "16384"], capture_output=True,
                                     text=True)
                self.assertEqual(run.returncode, 3, run.stdout)
                self.assertIn("holds 10 samples" if "sampleIndexLast" in loss else
                              "holds 5 samples", run.stderr)

    def test_full_scale_naming_a_channel_twice(self):
        wav = self.path("tone.wav")
        subprocess.run([MAKE_WAV, wav, "20000", "tone=0:1000:-1,noise=-110"], check=True)
        with open(wav + ".json", "w") as f:
            f.write('{"sampleRateHz": %r, "channels": 8, "samplesWritten": 20000, '
                    '"fullScaleVolts": {"0": 2.5, "00": 3}}' % RATE)
        figures, _ = analyse(self, wav, "--fft-size", "16384")
        self.assertIsNone(figures["full_scale_from"])
        self.assertIsNone(figures["channels"][0]["noise"]["full_scale_volts"])
        self.assertTrue(any("names channel 0 twice" in n for n in figures["notes"]),
                        figures["notes"])


    def test_sample_rate_that_is_not_a_number(self):
        """A sidecar rate written as a string is said to be one, not to be missing."""
        wav = self.path("tone.wav")
        subprocess.run([MAKE_WAV, wav, "20000", "tone=0:1000:-1"], check=True)
        with open(wav + ".json", "w") as f:
            f.write('{"sampleRateHz": "24414.0625", "channels": 8, "samplesWritten": 20000}')
        figures, _ = analyse(self, wav, "--fft-size", "16384")
        self.assertEqual(figures["sample_rate_from"], "header")
        self.assertTrue(any('"24414.0625", not a number' in n for n in figures["notes"]),
                        figures["notes"])

class ToneAtTheBandsEnds(WorkDirTestCase):
    """A tone whose main lobe meets its own image at half the sample rate cannot be measured in
    full (its level and frequency would be off by dB and hertz): it gets a note, as one near DC
    does, and no figures; a tone clear of it is measured as anywhere else."""

    def test_near_half_the_rate(self):
        wav = self.path("tone.wav")
        rate, n = 195312.5, 16384
        bin_hz = rate / n
        for bins_below, measured in ((0.5, False), (1.3, False), (3.0, False), (7.5, True),
                                     (9.0, True)):
            hz = rate / 2 - bins_below * bin_hz
            with self.subTest(bins_below=bins_below):
                subprocess.run([MAKE_WAV, wav, str(n), f"tone=0:{hz}:-20,noise=-120",
                                str(rate)], check=True)
                f = analyse(self, wav, "--fft-size", str(n))[0]["channels"][0]
                self.assertEqual(f["tone"], measured, f["notes"])
                if measured:
                    self.assertAlmostEqual(f["fundamental_hz"], hz, delta=1e-3)
                    self.assertAlmostEqual(f["fundamental_dbfs"], -20, delta=0.01)
                    self.assertAlmostEqual(f["sine_fit"]["amplitude_dbfs"], -20, delta=0.01)
                else:
                    self.assertIsNone(f["fundamental_dbfs"])
                    self.assertIsNone(f["sine_fit"])
                    self.assertFalse(f["idle"])
                    self.assertTrue(any("half the sample rate" in t for t in f["notes"]))


class DefaultReference(WorkDirTestCase):
    """Without --reference, the transfer function, the matching and --every's phases are taken
    against one channel: the lowest with a tone of its own, not one --driven leaves idle."""

    def test_driven_channels(self):
        wav = self.path("driven.wav")
        subprocess.run([MAKE_WAV, wav, "40000", "tone=0:1000:-1,tone=1:1000:-3,tone=2:1000:-5,"
                        "common=-40,noise=-120"], check=True)
        figures, _ = analyse(self, wav, "--driven", "1,2", "--transfer", "--every", "1",
                             "--fft-size", "16384")
        self.assertTrue(figures["channels"][0]["idle"])
        self.assertEqual(figures["matching"]["reference"], 1)
        self.assertEqual(figures["series"]["reference"], 1)
        self.assertEqual(figures["transfer"]["reference"], 1)


    def test_two_tone_channel_first(self):
        """A channel measured as intermodulation has no single tone to match against: the
        lowest channel with a fitted tone is the reference of all three."""
        wav = self.path("twoTonesFirst.wav")
        subprocess.run([MAKE_WAV, wav, "40000", "tone=0:60:-3,tone=0:7000:-15,tone=1:1000:-3,"
                        "tone=2:1000:-3,delay=2:1000,common=-60,noise=-120"], check=True)
        figures, _ = analyse(self, wav, "--transfer", "--every", "1", "--fft-size", "16384")
        self.assertEqual(figures["channels"][0]["imd"]["kind"], "smpte")
        self.assertEqual(figures["matching"]["reference"], 1)
        self.assertEqual(figures["series"]["reference"], 1)
        self.assertEqual(figures["transfer"]["reference"], 1)
        phase = figures["series"]["blocks"][0]["channels"][2]["phase_deg"]
        self.assertAlmostEqual(phase, -360 * 1000 * 1000e-9, delta=1e-3)

class TransferWithShortRecords(WorkDirTestCase):
    """--transfer on fewer samples than its default segment: the default shrinks to them (one
    segment, with its note), and only a --transfer-segment the user gives is refused."""

    def test_short_fft_size(self):
        wav = self.path("common.wav")
        subprocess.run([MAKE_WAV, wav, "8192", "common=-30,delay=1:20480.5,noise=-120"],
                       check=True)
        for options, segment in ((["--fft-size", "2048"], 2048),
                                 (["--fft-size", "1024", "--averages", "3"], 2048),
                                 (["--fft-size", "8192"], 4096)):
            with self.subTest(options=options):
                figures, _ = analyse(self, wav, "--transfer", *options)
                self.assertEqual(figures["transfer"]["segment_size"], segment)
        run = subprocess.run([ANALYSE, wav, "--transfer", "--fft-size", "2048",
                              "--transfer-segment", "4096"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("--transfer-segment 4096 is longer", run.stderr)


class TableOutput(WorkDirTestCase):
    def test_table_that_cannot_be_written(self):
        """A table that cannot be written (a full disk under `> table.txt`) is exit 4, and the
        other outputs are still written."""
        wav = self.path("tone.wav")
        subprocess.run([MAKE_WAV, wav, "16384", "tone=0:1000:-1"], check=True)
        with open("/dev/full", "w") as full:
            run = subprocess.run([ANALYSE, wav, "--fft-size", "16384", "--json",
                                  self.path("f.json")], stdout=full, stderr=subprocess.PIPE,
                                 text=True)
        self.assertEqual(run.returncode, 4, run.stderr)
        self.assertIn("standard output", run.stderr)
        self.assertTrue(os.path.exists(self.path("f.json")))


class OddRates(WorkDirTestCase):
    def test_bin_width_at_one_hertz(self):
        """At 1 Hz the bins are 15 microhertz wide: the table and the report say so, not
        "bin 0.0000 Hz"."""
        wav = self.path("tone.wav")
        subprocess.run([MAKE_WAV, wav, "65536", "tone=0:1000:-1,noise=-110"], check=True)
        html = self.path("r.html")
        _, table = analyse(self, wav, "--sample-rate", "1", "--report", html)
        self.assertIn("bin 1.52588e-05 Hz", table.splitlines()[0])
        with open(html, encoding="utf-8") as f:
            self.assertIn("bin 1.52588e-05 Hz", f.read())


if __name__ == "__main__":
    unittest.main()
