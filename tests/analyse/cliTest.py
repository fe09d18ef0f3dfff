#!/usr/bin/python3
"""adcboard-analyse as a user meets it: its JSON, its exit statuses and messages on bad input,
other sample formats, a clipping channel and an all-zero one.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav).
"""
import json
import math
import os
import subprocess
import unittest

import numpy as np
import soundfile
from workDir import WorkDirTestCase

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
RATE = 24414.0625

FIGURES = ["channel", "dc_dbfs", "rms_dbfs", "fundamental_hz", "fundamental_dbfs", "snr_db",
           "thd_db", "thdn_db", "sinad_db", "sfdr_db", "enob_bits", "noise_dbfs"]


def run(*args):
    return subprocess.run([ANALYSE, *args], capture_output=True, text=True)


def tone(frames, dbfs=-1.0, hz=1000.0, channels=2):
    n = np.arange(frames)
    x = 10 ** (dbfs / 20) * np.sin(2 * np.pi * hz * n / RATE)
    noise = np.random.default_rng(7).normal(0, 10 ** (-110 / 20) / math.sqrt(2), frames)
    return np.repeat((x + noise)[:, None], channels, axis=1)


class Cli(WorkDirTestCase):
    def test_json_has_every_figure_per_channel_and_the_matrix(self):
        wav = self.path("rec.wav")
        subprocess.run([MAKE_WAV, wav, "16384", "tone=1:1000:-1,noise=-120,crosstalk=-100"],
                       check=True)
        out = self.path("figures.json")
        result = run(wav, "--fft-size", "16384", "--driven", "1", "--json", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            text = f.read()
        self.assertNotIn("NaN", text)
        self.assertNotIn("Infinity", text)
        doc = json.loads(text)
        self.assertEqual(doc["sample_rate_hz"], RATE)  # the sidecar's, not the header's 24414
        self.assertEqual(doc["sample_rate_from"], "sidecar")
        self.assertEqual([c["channel"] for c in doc["channels"]], list(range(8)))
        for c in doc["channels"]:
            for key in FIGURES:
                with self.subTest(channel=c["channel"], key=key):
                    self.assertIn(key, c)
                    self.assertTrue(c[key] is None or isinstance(c[key], (int, float)))
        one = doc["channels"][1]
        self.assertAlmostEqual(one["fundamental_dbfs"], -1, delta=0.1)
        self.assertAlmostEqual(one["fundamental_hz"], 1000, delta=0.01)
        self.assertIsNone(doc["channels"][0]["snr_db"])  # not driven: channel 1's tone leaking in
        matrix = doc["crosstalk_db"]
        self.assertEqual((len(matrix), len(matrix[0])), (8, 8))
        self.assertAlmostEqual(matrix[1][0], -100, delta=0.2)
        self.assertIsNone(matrix[0][1])
        # The table on the terminal shows the same.
        self.assertIn("1000.0", result.stdout)
        self.assertIn("crosstalk", result.stdout)

    def test_bad_input_and_options_have_their_exit_status(self):
        wav = self.path("short.wav")
        soundfile.write(wav, tone(4096), int(RATE), subtype="PCM_24")
        text = self.path("notes.txt")
        with open(text, "w") as f:
            f.write("dataBuffer[0] is: 17\n")
        cases = [
            # arguments, exit status, words the message must hold
            ([text], 1, ["cannot read it as a recording"]),
            ([self.path("missing.wav")], 1, ["missing.wav"]),
            ([wav], 3, ["4096 samples", "--fft-size 65536"]),
            ([wav, "--fft-size", "4096", "--averages", "2"], 3, ["--averages 2"]),
            ([wav, "--fft-size", "2048", "--start", "0.1"], 3, ["--start"]),
            ([wav, "--fft-size", "1000"], 2, ["power of two"]),
            ([wav, "--window", "kaiser"], 2, ["kaiser"]),
            ([wav, "--averages", "0"], 2, ["averages"]),
            ([], 2, ["FILE"]),
            ([wav, "--fft-size", "4096", "--json", self.path("no/such/dir/x.json")], 4,
             ["cannot write --json", "there is no folder", "Nothing was analysed"]),
            # Tried before the recording is read: an unreadable one is not reached.
            ([text, "--report", self.path("no/such/dir/x.html")], 4,
             ["cannot write --report", "Nothing was analysed"]),
            ([wav, "--every", "0.1", "--csv", self.dir], 4, ["cannot write --csv", "it is a folder"]),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
        self.assertEqual(run("--help").returncode, 0)

    def test_16_bit_and_float_files_are_scaled_to_the_same_full_scale(self):
        for subtype in ["PCM_16", "FLOAT", "PCM_32", "PCM_24"]:
            with self.subTest(subtype=subtype):
                wav = self.path(subtype + ".wav")
                soundfile.write(wav, tone(8192, dbfs=-6), int(RATE), subtype=subtype)
                out = self.path(subtype + ".json")
                result = run(wav, "--fft-size", "8192", "--json", out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual("PCM_24" != subtype, "not the converter's 24 bits" in
                                 result.stderr)
                with open(out) as f:
                    doc = json.load(f)
                self.assertAlmostEqual(doc["channels"][0]["fundamental_dbfs"], -6, delta=0.05)
                # Without a sidecar the rate is the header's whole hertz.
                self.assertEqual(doc["sample_rate_hz"], 24414)

    def test_sidecar_read_leniently_and_its_losses_noted(self):
        cases = [
            # sidecar text, rate used (None: refused with exit 1), a note on a gap expected
            ('{"sampleRateHz": 24414.0625, "losses": [{"sampleIndex": 100, "cause": "x"}]}',
             RATE, True),
            ('{"sample_rate_hz": 24414.0625, "losses": [{"sample_index": 9000}]}', RATE, False),
            # A whole number written as a float is that number.
            ('{"sampleRateHz": 24414.0625, "losses": [{"sampleIndex": 100.0}]}', RATE, True),
            # Losses whose place cannot be read (the sidecar's text included): a record might
            # run across them unseen.
            ("not json", None, False),
            ('{"losses": "none"}', None, False),
            ('{"sampleRateHz": 24414.0625, "losses": [{"sampleIndex": 100.5}]}', None, False),
            ('{"sampleRateHz": 24414.0625, "losses": [{"sampleIndex": "100"}]}', None, False),
            ('{"sampleRateHz": 24414.0625, "losses": [{"cause": "frame break"}]}', None, False),
            ('{"losses": [{"sampleIndex": 100, "uncertainFrames": [100, "x"]}]}', None, False),
        ]
        wav = self.path("rec.wav")
        soundfile.write(wav, tone(8292), int(RATE), subtype="PCM_24")
        for text, rate, gap in cases:
            with self.subTest(sidecar=text):
                with open(wav + ".json", "w") as f:
                    f.write(text)
                out = self.path("rec.json")
                result = run(wav, "--fft-size", "8192", "--json", out)
                if rate is None:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("rec.wav.json", result.stderr)
                    self.assertIn("losses" if "none" in text else
                                  "not valid JSON" if "not json" in text else "loss entry 0",
                                  result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out) as f:
                    doc = json.load(f)
                self.assertEqual(doc["sample_rate_hz"], rate)
                self.assertEqual(gap, "taken from samples 100 to 8291" in result.stdout)
                self.assertEqual(gap, doc["first_frame"] == 100)
                if rate != RATE:
                    self.assertIn("the header's sample rate is used", result.stderr)
                    self.assertTrue(any("the header's sample rate is used" in n
                                        for n in doc["notes"]), doc["notes"])

    def test_outputs_that_name_an_input_or_each_other_are_refused_before_anything_is_written(self):
        wav = self.path("rec.wav")
        soundfile.write(wav, tone(8192), int(RATE), subtype="PCM_24")
        with open(wav + ".json", "w") as f:
            json.dump({"sampleRateHz": RATE, "losses": [{"sampleIndex": 100}]}, f)
        os.mkdir(self.path("sub"))
        os.symlink("rec.wav.json", self.path("link.json"))
        here = os.path.basename(self.dir)
        cases = [
            # options (run in the recording's folder), what the message names
            (["--json", "rec.wav.json"], "its sidecar"),
            (["--json", "./sub/../rec.wav.json"], "its sidecar"),
            (["--json", "link.json"], "its sidecar"),
            (["--report", "rec.wav"], "the recording"),
            (["--report", os.path.join("..", here, "rec.wav")], "the recording"),
            (["--json", "o", "--report", "o"], "--json"),
            (["--json", "new.json", "--report", "./new.json"], "--json"),
        ]
        before = {n: open(self.path(n), "rb").read() for n in ("rec.wav", "rec.wav.json")}
        for options, named in cases:
            with self.subTest(options=options):
                result = subprocess.run([ANALYSE, "rec.wav", "--fft-size", "8192", *options],
                                        capture_output=True, text=True, cwd=self.dir)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(result.stdout, "")
                for name, data in before.items():
                    self.assertEqual(open(self.path(name), "rb").read(), data, name)
                self.assertFalse(os.path.exists(self.path("o")))
                self.assertFalse(os.path.exists(self.path("new.json")))

    def test_clipping_and_all_zero_channels(self):
        data = tone(8192, dbfs=3, channels=3)
        data[:, 1] = 0.0
        data[:, 2] = tone(8192, dbfs=-20, channels=1)[:, 0]
        wav = self.path("clip.wav")
        soundfile.write(wav, np.clip(data, -1, 1 - 2 ** -23), int(RATE), subtype="PCM_24")
        out = self.path("clip.json")
        result = run(wav, "--fft-size", "8192", "--json", out, "--report", self.path("r.html"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("warning: channel 0 has", result.stdout)
        self.assertNotIn("warning: channel 2", result.stdout)
        with open(out) as f:
            text = f.read()
        self.assertNotIn("NaN", text)
        doc = json.loads(text)
        clipped, zero, fine = doc["channels"]
        self.assertGreater(clipped["clipped_samples"], 1000)
        self.assertAlmostEqual(clipped["peak_dbfs"], 0, delta=0.01)
        self.assertGreater(clipped["thd_db"], -40)
        for key in FIGURES[1:]:
            with self.subTest(key=key):
                self.assertIsNone(zero[key])
        self.assertFalse(zero["tone"])
        self.assertAlmostEqual(fine["fundamental_dbfs"], -20, delta=0.1)
        self.assertIn("n/a", result.stdout)

    def test_reference_refusals_and_a_fit_that_cannot_follow(self):
        # Channel 0 a chirp over 250 bins (a tone to the FFT, no sine to a fit), 1 and 2 the
        # same tone, 3 to 7 idle.
        wav = self.path("ref.wav")
        frames = 65536
        t = np.arange(frames) / frames
        data = np.zeros((frames, 8))
        data[:, 0] = 0.5 * np.cos(2 * np.pi * (3000 * t + 125 * t * t))
        data[:, 1:3] = tone(frames, channels=2)
        soundfile.write(wav, data, int(RATE), subtype="PCM_24")
        out = self.path("ref.json")
        cases = [
            # --reference, exit status, words the message must hold
            ("8", 2, ["--reference names channel 8", "channels 0 to 7"]),
            ("-1", 2, ["--reference", "channel number"]),
            ("x", 2, ["--reference", "channel number"]),
            ("1.5", 2, ["channel number"]),
            ("", 2, ["channel number"]),
            ("nan", 2, ["channel number"]),
            ("5", 2, ["channel 5, which carries no tone", "leave --reference out"]),
            ("0", 2, ["channel 0, which carries a tone the sine fit cannot follow"]),
        ]
        # Channel 2 not driven: the tone it shows counts as channel 1's crosstalk.
        cases.append(("2", 2, ["channel 2, which is not driven"]))
        for reference, status, words in cases:
            with self.subTest(reference=reference):
                result = run(wav, "--fft-size", "65536", "--reference", reference, "--json", out,
                             *(["--driven", "0,1"] if reference == "2" else []))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(out))
        for options, reference in [([], 1), (["--reference", "2"], 2)]:
            with self.subTest(options=options):
                result = run(wav, "--fft-size", "65536", "--json", out, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out) as f:
                    doc = json.load(f)
                chirp = doc["channels"][0]
                self.assertTrue(chirp["tone"])
                self.assertIsNone(chirp["sine_fit"])
                self.assertTrue(any("sine fit" in n for n in chirp["notes"]), chirp["notes"])
                self.assertIn("note: channel 0: the sine fit", result.stdout)
                fit = doc["channels"][1]["sine_fit"]
                self.assertAlmostEqual(fit["amplitude_dbfs"], -1, delta=0.001)
                self.assertAlmostEqual(fit["enob_bits"], doc["channels"][1]["enob_bits"],
                                       delta=0.02)
                self.assertIsNone(doc["channels"][3]["sine_fit"])
                matching = doc["matching"]
                self.assertEqual(matching["reference"], reference)
                self.assertEqual([c["channel"] for c in matching["channels"]],
                                 [reference, 3 - reference])
                for c in matching["channels"]:
                    self.assertAlmostEqual(c["gain_db"], 0, delta=1e-6)
                    self.assertAlmostEqual(c["delay_ns"], 0, delta=0.01)
                self.assertIn("fit ENOB", result.stdout)
                self.assertIn(f"matching against channel {reference}", result.stdout)


if __name__ == "__main__":
    unittest.main()
