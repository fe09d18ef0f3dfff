#!/usr/bin/python3
"""adcboard-analyse on the inputs a bench engineer also meets: damaged float samples, tiny and
absurd ranges, tones near DC or hidden under a louder channel's, an offset beside a tone,
clipping at every sample format, harmonics in the noise, a sidecar that disagrees or lists gaps,
a file name that is not UTF-8, absurd options, and waveforms that are not sines. Every figure
is right, or refused with a word saying why.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav).
"""
import json
import math
import os
import re
import subprocess
import unittest

import numpy as np
import soundfile
from workDir import WorkDirTestCase

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
RATE = 24414.0625


def run(*args, timeout=60):
    return subprocess.run([ANALYSE, *[os.fsdecode(a) if isinstance(a, bytes) else a
                                      for a in args]],
                          capture_output=True, text=True, timeout=timeout, errors="replace")


def sine(frames, dbfs=-1.0, hz=1000.0, rate=RATE, noise_dbfs=-130.0, seed=7):
    n = np.arange(frames)
    x = 10 ** (dbfs / 20) * np.sin(2 * np.pi * hz * n / rate + 0.3)
    return x + np.random.default_rng(seed).normal(0, 10 ** (noise_dbfs / 20) / math.sqrt(2),
                                                  frames)


class Inputs(WorkDirTestCase):
    def write(self, name, data, subtype="PCM_24", rate=int(RATE), sidecar=None):
        wav = self.path(name)
        soundfile.write(wav, data, rate, subtype=subtype)
        if sidecar is not None:
            with open(wav + ".json", "w") as f:
                f.write(sidecar if isinstance(sidecar, str) else json.dumps(sidecar))
        return wav

    def analyse(self, wav, *options, status=0):
        out = self.path("figures.json")
        if os.path.exists(out):
            os.remove(out)
        result = run(wav, "--json", out, *options)
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        if status != 0:
            return None, result
        with open(out, encoding="utf-8") as f:
            return json.load(f), result

    def test_report_ends_with_bounded_plots_on_tiny_and_absurd_ranges(self):
        tiny = self.write("tiny.wav", np.full((8192, 2), 1e-20), subtype="FLOAT")
        html = self.path("r.html")
        result = run(tiny, "--fft-size", "8192", "--report", html, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(os.path.getsize(html), 2_000_000)
        # An absurd rate: refused as an option, replaced by the header's from a sidecar.
        result = run(tiny, "--fft-size", "8192", "--sample-rate", "1e-20", "--report", html)
        self.assertEqual(result.returncode, 2, result.stderr)
        for rate in (1e-300, 1e300):
            with self.subTest(sidecar_rate=rate):
                wav = self.write("absurd.wav", sine(8192)[:, None], sidecar={"sampleRateHz": rate})
                doc, result = self.analyse(wav, "--fft-size", "8192", "--report", html)
                self.assertEqual(doc["sample_rate_hz"], int(RATE))
                self.assertEqual(doc["sample_rate_from"], "header")
                self.assertTrue(any("header's" in n for n in doc["notes"]), doc["notes"])
                self.assertLess(os.path.getsize(html), 2_000_000)

    def test_damaged_float_samples_are_kept_out_of_the_records(self):
        # NaN, infinities and absurd values in a float file: the records are taken around them
        # as around gaps, so every figure is the clean signal's; where no stretch is clean
        # enough, or --start puts one in a record, refused with where they are.
        n = 8192
        clean = np.repeat(sine(4 * n, dbfs=-1, hz=1000.3)[:, None], 2, axis=1)
        html = self.path("r.html")
        cases = [
            # damaged (frame, channel, value), options, exit status, first frame, words
            ([(100, 0, np.nan)], [], 0, 101, "sample 100 on channel 0: not a number"),
            ([(100, 1, np.inf), (2000, 0, 1e20)], [], 0, 2001, "2 samples are not a number"),
            ([(3 * n + 5, 0, -np.inf)], [], 0, 0, "which hold no such sample"),
            ([(i * 4000, 0, np.nan) for i in range(1, 9)], [], 3, None,
             "longest stretch without one holds 4000"),
            ([(9000, 1, 1e20)], ["--start", str(8500 / RATE)], 3, None,
             "sample 9000 of channel 1 is 1e+20 times full scale"),
        ]
        ref, _ = self.analyse(self.write("clean.wav", clean[:n], subtype="DOUBLE"), "--fft-size",
                              str(n))
        for damage, options, status, first, words in cases:
            with self.subTest(damage=damage, options=options):
                data = clean.copy()
                for frame, channel, value in damage:
                    data[frame, channel] = value
                wav = self.write("damaged.wav", data, subtype="DOUBLE")
                doc, result = self.analyse(wav, "--fft-size", str(n), "--report", html, *options,
                                           status=status)
                if status != 0:
                    self.assertIn(words, result.stderr)
                    continue
                self.assertEqual(doc["first_frame"], first)
                self.assertTrue(any(words in note for note in doc["notes"]), doc["notes"])
                for c in range(2):
                    ch = doc["channels"][c]
                    self.assertEqual(ch["unusable_samples"], 0)
                    # The clean signal's figures: its SNR near 129 dB, not one spoilt by a jump.
                    self.assertAlmostEqual(ch["snr_db"], ref["channels"][c]["snr_db"], delta=0.5)
                    self.assertAlmostEqual(ch["fundamental_dbfs"], -1, delta=0.01)
                with open(html, encoding="utf-8") as f:
                    self.assertIsNone(re.search(r"\b(nan|inf)\b", f.read(), re.IGNORECASE))

    def test_a_window_that_leaks_a_tone_between_bins_says_so(self):
        # A -1 dBFS tone over noise at -130 dBFS per sample: the true SNR is about 99 dB over
        # the band (the noise of 2^16 samples). Hann and the flat-top put their sidelobes'
        # share of a tone between bins into the noise; on a bin they leak nothing.
        n = 65536
        bin_hz = RATE / n
        cases = [
            # window, frequency in bins, a note expected
            ("hann", 2684.5, True), ("flattop", 2684.5, True), ("bh7", 2684.5, False),
            ("hann", 2684.0, False), ("flattop", 2684.0, False), ("hann", 2684.27, True),
        ]
        for window, bins, noted in cases:
            with self.subTest(window=window, bins=bins):
                x = sine(n, dbfs=-1, hz=bins * bin_hz, noise_dbfs=-100)
                doc, result = self.analyse(self.write("tone.wav", x[:, None], subtype="DOUBLE"),
                                           "--window", window)
                ch = doc["channels"][0]
                note = [m for m in ch["notes"] if "between bins" in m]
                self.assertEqual(bool(note), noted, ch["notes"])
                if noted:
                    self.assertIn("--window bh7", note[0])
                    self.assertIn(f"the {window} window", note[0])
                    self.assertLess(ch["snr_db"], 95)
                else:
                    self.assertAlmostEqual(ch["snr_db"], 99, delta=1.5)

    def test_a_sidecar_that_describes_another_recording_is_not_used(self):
        data = sine(20000)[:, None]
        for sidecar in ({"sampleRateHz": RATE, "channels": 8, "samplesWritten": 20000,
                         "losses": [{"sampleIndex": 100}]},
                        {"sampleRateHz": RATE, "channels": 1, "samplesWritten": 65536,
                         "losses": [{"sampleIndex": 100}]},
                        # A count past 2^63 (that would wrap to a negative one, "not given"),
                        # and one that is not a whole number.
                        {"sampleRateHz": RATE, "channels": 1,
                         "samplesWritten": 18446744073709551615,
                         "losses": [{"sampleIndex": 100}]},
                        {"sampleRateHz": RATE, "channels": 1.5, "samplesWritten": 20000,
                         "losses": [{"sampleIndex": 100}]}):
            with self.subTest(sidecar=sidecar):
                wav = self.write("other.wav", data, sidecar=sidecar)
                doc, result = self.analyse(wav, "--fft-size", "8192")
                self.assertIn("another recording's", result.stderr)
                self.assertTrue(any("another recording's" in n for n in doc["notes"]),
                                doc["notes"])
                self.assertEqual(doc["sample_rate_from"], "header")
                self.assertEqual(doc["first_frame"], 0)
        # The one that matches is used, gaps and all.
        wav = self.write("own.wav", data, sidecar={"sampleRateHz": RATE, "channels": 1,
                                                   "samplesWritten": 20000,
                                                   "losses": [{"sampleIndex": 100}]})
        doc, result = self.analyse(wav, "--fft-size", "8192")
        self.assertEqual(doc["sample_rate_from"], "sidecar")
        self.assertEqual(doc["first_frame"], 100)
        self.assertNotIn("another recording's", result.stderr)

    def test_the_rate_given_on_the_command_line_is_labelled_so(self):
        wav = self.write("rate.wav", sine(8192)[:, None], sidecar={"sampleRateHz": RATE})
        doc, result = self.analyse(wav, "--fft-size", "8192", "--sample-rate", "48000")
        self.assertEqual(doc["sample_rate_hz"], 48000)
        self.assertEqual(doc["sample_rate_from"], "option")
        self.assertIn("Hz (--sample-rate)", result.stdout.splitlines()[0])
        self.assertIn("1 channel,", result.stdout.splitlines()[0])

    def test_a_quiet_tone_under_a_louder_one_at_its_frequency_is_measured(self):
        wav = self.path("two.wav")
        subprocess.run([MAKE_WAV, wav, "65536", "tone=0:1000:-60,tone=1:1000:-1,noise=-130"],
                       check=True)
        doc, result = self.analyse(wav)
        quiet = doc["channels"][0]
        self.assertTrue(quiet["tone"])
        self.assertFalse(quiet["idle"])
        self.assertAlmostEqual(quiet["fundamental_dbfs"], -60, delta=0.05)
        self.assertIsNotNone(quiet["snr_db"])
        self.assertIsNotNone(quiet["enob_bits"])
        self.assertTrue(any("channel 1" in n for n in quiet["notes"]), quiet["notes"])
        self.assertAlmostEqual(doc["crosstalk_db"][1][0], -59, delta=0.1)
        # Named as not driven, the same channel only carries channel 1's crosstalk.
        doc, _ = self.analyse(wav, "--driven", "1")
        self.assertTrue(doc["channels"][0]["idle"])
        self.assertIsNone(doc["channels"][0]["snr_db"])
        self.assertAlmostEqual(doc["crosstalk_db"][1][0], -59, delta=0.1)
        _, result = self.analyse(wav, "--driven", "9", status=2)
        self.assertIn("--driven", result.stderr)
        # Under two louder channels the note names the loudest, the likeliest source.
        three = self.path("three.wav")
        subprocess.run([MAKE_WAV, three, "65536",
                        "tone=0:1000:-60,tone=1:1000:-34,tone=2:1000:-20,noise=-130"], check=True)
        doc, _ = self.analyse(three)
        notes = doc["channels"][0]["notes"]
        self.assertTrue(any("40.0 dB below channel 2's" in n for n in notes), notes)

    def test_tones_near_dc(self):
        n = 65536
        bin_hz = RATE / n
        cases = [
            # frequency in bins, measured (else noted as too close to DC)
            (8.5, True), (8.05, True), (12.3, True), (6.8, False), (4.1, False),
        ]
        for bins, measured in cases:
            with self.subTest(bins=bins):
                x = sine(n, dbfs=-1, hz=bins * bin_hz, noise_dbfs=-120) + 0.01
                doc, _ = self.analyse(self.write("low.wav", x[:, None]))
                ch = doc["channels"][0]
                self.assertEqual(ch["tone"], measured, ch)
                if measured:
                    self.assertAlmostEqual(ch["fundamental_dbfs"], -1, delta=0.05)
                    self.assertAlmostEqual(ch["fundamental_hz"], bins * bin_hz, delta=0.01)
                    self.assertGreater(ch["snr_db"], 100)
                else:
                    self.assertFalse(ch["idle"])
                    self.assertTrue(any("around DC" in note for note in ch["notes"]), ch)

    def test_the_offset_does_not_change_when_a_tone_is_added(self):
        n = 65536
        offset = 0.001  # -57 dBFS
        alone = np.full(n, offset) + sine(n, dbfs=-200, noise_dbfs=-140)
        with_tone = alone + sine(n, dbfs=-1, noise_dbfs=-400, seed=1)
        doc, _ = self.analyse(self.write("dc.wav", np.stack([alone, with_tone], axis=1),
                                         subtype="DOUBLE"))
        a, b = doc["channels"]
        expected = 10 * math.log10(offset ** 2 / 0.5)
        self.assertAlmostEqual(a["dc_dbfs"], expected, delta=0.01)
        self.assertAlmostEqual(b["dc_dbfs"], expected, delta=0.01)
        self.assertAlmostEqual(b["fundamental_dbfs"], -1, delta=0.05)
        # Without an offset the tone leaves the offset far below anything a converter shows.
        doc, _ = self.analyse(self.write("no-dc.wav", sine(n, dbfs=-1, noise_dbfs=-400)[:, None],
                                         subtype="DOUBLE"))
        self.assertLess(doc["channels"][0]["dc_dbfs"], -160)

    def test_clipping_counted_on_both_rails_at_every_format(self):
        x = np.clip(sine(8192, dbfs=3, noise_dbfs=-400), -1, 1)
        for subtype, top in [("PCM_16", 1 - 2 ** -15), ("PCM_24", 1 - 2 ** -23),
                             ("PCM_32", 1 - 2 ** -31), ("FLOAT", 1.0)]:
            with self.subTest(subtype=subtype):
                data = np.clip(x, -1, top)
                expected = int(np.count_nonzero(data >= top) + np.count_nonzero(data <= -1))
                doc, _ = self.analyse(self.write(subtype + ".wav", data[:, None], subtype=subtype),
                                      "--fft-size", "8192")
                self.assertEqual(doc["channels"][0]["clipped_samples"], expected)

    def test_dc_alone_is_not_a_tone(self):
        for subtype in ("PCM_24", "DOUBLE"):
            with self.subTest(subtype=subtype):
                doc, result = self.analyse(self.write("dc.wav", np.full((8192, 1), 0.25),
                                                      subtype=subtype), "--fft-size", "8192")
                ch = doc["channels"][0]
                self.assertFalse(ch["tone"], ch)
                self.assertIsNone(ch["fundamental_dbfs"])
                self.assertIsNone(ch["enob_bits"])
                self.assertAlmostEqual(ch["dc_dbfs"], 10 * math.log10(0.25 ** 2 / 0.5), delta=0.01)

    def test_harmonics_in_the_noise_are_below_it_and_thd_a_bound(self):
        wav = self.path("h.wav")
        subprocess.run([MAKE_WAV, wav, "65536", "tone=0:1000:-1,harmonic=2:-90,noise=-125"],
                       check=True)
        doc, result = self.analyse(wav)
        ch = doc["channels"][0]
        h = {x["order"]: x for x in ch["harmonics"]}
        self.assertAlmostEqual(h[2]["dbc"], -90, delta=0.1)
        self.assertFalse(h[2]["below_noise"])
        for order in range(3, 10):
            with self.subTest(order=order):
                self.assertIsNone(h[order]["dbc"])
                self.assertTrue(h[order]["below_noise"])
                self.assertLess(h[order]["bound_dbc"], -130)
        self.assertFalse(ch["thd_is_bound"])
        self.assertAlmostEqual(ch["thd_db"], -90, delta=0.1)
        subprocess.run([MAKE_WAV, wav, "65536", "tone=0:1000:-1,noise=-125"], check=True)
        doc, result = self.analyse(wav)
        ch = doc["channels"][0]
        self.assertTrue(all(x["dbc"] is None for x in ch["harmonics"]), ch["harmonics"])
        self.assertTrue(ch["thd_is_bound"])
        self.assertIn(" <-", result.stdout.splitlines()[2])

    def test_a_sidecar_rate_that_disagrees_with_the_header_is_said(self):
        wav = self.write("48k.wav", sine(8192, hz=1000, rate=48000)[:, None], rate=48000,
                         sidecar={"sampleRateHz": RATE})
        doc, result = self.analyse(wav, "--fft-size", "8192")
        self.assertEqual(doc["sample_rate_hz"], 48000)
        self.assertEqual(doc["sample_rate_from"], "header")
        self.assertAlmostEqual(doc["channels"][0]["fundamental_hz"], 1000, delta=0.01)
        self.assertIn("disagree", result.stderr)
        self.assertTrue(any("48000 Hz is used" in n for n in doc["notes"]), doc["notes"])

    def test_a_file_name_that_is_not_utf8(self):
        name = os.path.join(os.fsencode(self.dir), b"r\xe9cord\xff.wav")
        os.rename(self.write("plain.wav", sine(8192)[:, None]), name)
        out = self.path("f.json")
        html = self.path("r.html")
        result = run(name, "--fft-size", "8192", "--json", out, "--report", html)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as f:
            self.assertIn("\ufffd", json.load(f)["file"])
        with open(html, encoding="utf-8") as f:
            self.assertIn("\ufffd", f.read())

    def test_absurd_options(self):
        wav = self.write("rec.wav", sine(8192)[:, None])
        cases = [
            # options, exit status, words the message must hold
            (["--start", "1e18"], 3, ["--start"]),
            (["--start", "1e30"], 3, ["--start"]),
            (["--start", "nan"], 2, ["--start"]),
            (["--start", "-1"], 2, ["--start"]),
            (["--sample-rate", "nan"], 2, ["--sample-rate"]),
            (["--sample-rate", "inf"], 2, ["--sample-rate"]),
            (["--sample-rate", "0"], 2, ["--sample-rate"]),
            (["--sample-rate", "1e300"], 2, ["--sample-rate"]),
        ]
        for options, status, words in cases:
            with self.subTest(options=options):
                result = run(wav, "--fft-size", "4096", *options)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertTrue(result.stderr.startswith("adcboard-analyse: "), result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertNotIn("-9223372036854775808", result.stderr)
        # A long file name and the highest rate: the table's first line stays whole.
        deep = os.path.join(self.dir, "d" * 200, "e" * 200)
        os.makedirs(deep)
        long_wav = os.path.join(deep, "f" * 200 + ".wav")
        soundfile.write(long_wav, sine(8192)[:, None], int(RATE), subtype="PCM_24")
        result = run(long_wav, "--fft-size", "8192", "--sample-rate", "1e9")
        self.assertEqual(result.returncode, 0, result.stderr)
        first = result.stdout.splitlines()[0]
        self.assertTrue(first.startswith(long_wav), first)
        self.assertTrue(first.endswith("from frame 0"), first)

    def test_gaps_the_sidecar_lists(self):
        data = sine(20000)[:, None]

        def gaps(*at):
            # A number: a gap placed exactly; a pair: one the recorder could place only to a
            # range of samples, one frame of which may join two.
            def loss(i):
                if isinstance(i, tuple):
                    return {"sampleIndex": i[0], "sampleIndexLast": i[1], "uncertainFrames": list(i)}
                return {"sampleIndex": i}

            return {"sampleRateHz": RATE, "losses": [loss(i) for i in at]}

        cases = [
            # losses, options, exit status, first frame analysed, words of the message
            ([100], [], 0, 100, "samples 100 to 8291, which hold no gap"),
            ([9000], [], 0, 0, "samples 0 to 8191, which hold no gap"),
            ([5000, 12000], [], 3, None, "longest stretch without a gap holds 8000"),
            ([9000], ["--start", "0.1"], 3, None, "lost data just before sample 9000"),
            ([9000], ["--start", "0.37"], 0, 9033, None),
            # The same loss listed twice is one gap; one at the very end or before the start
            # splits nothing.
            ([100, 100], [], 0, 100, "samples 100 to 8291, which hold no gap"),
            ([20000, -5, 0], [], 0, 0, None),
            # A gap placed to a range: no sample of the range is taken, not even the first.
            ([(100, 1100)], [], 0, 1101, "samples 1101 to 9292, which hold no gap"),
            ([(5000, 6000)], [], 0, 6001, "samples 6001 to 14192, which hold no gap"),
            ([(9000, 12000)], [], 0, 0, "samples 0 to 8191, which hold no gap"),
            ([(9000, 9500)], ["--start", "0.37"], 3, None, "somewhere in samples 9000 to 9500"),
            ([(8191, 9100)], ["--start", "0.0"], 3, None, "somewhere in samples 8191 to 9100"),
        ]
        for losses, options, status, first, words in cases:
            with self.subTest(losses=losses, options=options):
                wav = self.write("gap.wav", data, sidecar=gaps(*losses))
                doc, result = self.analyse(wav, "--fft-size", "8192", *options, status=status)
                if status == 0:
                    self.assertEqual(doc["first_frame"], first)
                    if words:
                        self.assertTrue(any(words in n for n in doc["notes"]), doc["notes"])
                        self.assertIn(words, result.stdout)
                else:
                    self.assertIn(words, result.stderr)

    def test_a_waveform_that_is_not_a_sine_is_said_to_be_one(self):
        # Ramps, as the simulated bench's ADC test pattern: their harmonics fall on each other's
        # tones, so THD and "crosstalk" would read nonsense without a word.
        n = np.arange(65536)
        ramp = 2 * ((n * 1000.0 / RATE) % 1.0) - 1
        ramp2 = 2 * ((n * 2000.0 / RATE) % 1.0) - 1
        data = np.stack([0.5 * ramp, 0.5 * ramp2, sine(65536)], axis=1)
        doc, result = self.analyse(self.write("ramps.wav", data))
        for c in (0, 1):
            with self.subTest(channel=c):
                self.assertTrue(doc["channels"][c]["not_sine"])
                self.assertIn(f"channel {c}: it is not a sine", result.stdout)
        self.assertFalse(doc["channels"][2]["not_sine"])
        self.assertEqual(doc["channels"][2]["notes"], [])
        # Channel 1's tone at 2 kHz is channel 0's second harmonic: not crosstalk.
        self.assertIsNone(doc["crosstalk_db"][1][0])


class CommandLine(unittest.TestCase):
    def test_version_help_and_errors_name_the_program(self):
        version = run("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^adcboard-analyse \d+\.\d+")
        usage = run("--help").stdout
        self.assertIn("Usage: adcboard-analyse ", usage)
        self.assertLess(usage.index("Usage"), usage.index("Exit status"))
        for args in (["--no-such-option"], [], ["x.wav", "--fft-size", "1000"]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("adcboard-analyse: "), result.stderr)


if __name__ == "__main__":
    unittest.main()
