#!/usr/bin/python3
"""adcboard-analyse against its numpy/scipy peer (peer.py) on the same WAV files: every figure
within 0.05 dB (0.01 bit for ENOB), the same channels with a tone, the same crosstalk matrix.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav), PEER (peer.py).
"""
import json
import os
import subprocess
import tempfile
import unittest

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
PEER = os.environ["PEER"]

SCENARIOS = [
    # name, scenario words, frames, analyser options
    ("toneHarmonicsCrosstalk",
     "tone=0:1000:-1,harmonic=2:-95,harmonic=3:-105,noise=-125,crosstalk=-110", 65536, []),
    ("quietToneOnBinAveraged", "tone=5:732.421875:-60,noise=-130,harmonic=2:-30", 4 * 16384,
     ["--fft-size", "16384", "--averages", "4"]),
    ("foldingHarmonicsHann", "tone=*:5000:-6,harmonic=3:-80,harmonic=5:-90,noise=-100", 32768,
     ["--fft-size", "32768", "--window", "hann"]),
    ("flatTopWithStart", "tone=2:2000:-3,noise=-70,harmonic=2:-60", 40000,
     ["--fft-size", "32768", "--start", "0.1", "--window", "flattop"]),
    ("noiseOnly", "noise=-120", 16384, ["--fft-size", "16384"]),
    # Channel 2's tone lies on channel 1's strong second harmonic: not crosstalk into 1.
    ("toneOnAnotherChannelsHarmonic",
     "tone=1:1000:-1,tone=2:2000:-3,harmonic=2:-40,noise=-120,crosstalk=-90", 65536, []),
    # Large enough (2^22 samples) to be read in two halves at once: each half is one record.
    ("largeReadInHalves", "tone=*:1000:-6,tone=3:2500:-20,harmonic=2:-90,noise=-120", 524288,
     ["--fft-size", "262144", "--averages", "2"]),
    # A tone whose main lobe just clears DC, and one too close to it (noted, not measured).
    ("tonesNearDc", "tone=0:3.3:-1,tone=1:0.9:-6,noise=-120", 65536, []),
]

TOLERANCE_DB = 0.05

# Two tones through the simulated bench's nonlinearity, at the fastest rate (195312.5 Hz, the
# tones up to 40 kHz): SMPTE 60 Hz and 7 kHz, CCIF 19 and 20 kHz, DIN 250 Hz and 8 kHz (its 32nd
# harmonic), a pair of neither shape, a single tone with harmonics; then averaged Hann records
# at the slowest rate, a third-order term alone (the second-order products below the noise).
IMD_SCENARIOS = [
    ("twoToneShapes",
     "tone=0:60:-3,tone=0:7000:-15,tone=1:19000:-7,tone=1:20000:-7,tone=2:1000:-6,"
     "tone=2:1500:-20,tone=3:250:-4,tone=3:8000:-16,tone=4:40000:-12,tone=4:43000:-12.5,"
     "tone=5:1000:-1,harmonic=2:-30,poly=2:-80,poly=3:-70,noise=-140", 1 << 20,
     ["--fft-size", "1048576"], "195312.5"),
    ("twoTonesAveragedHann",
     "tone=0:60.3:-3,tone=0:7000.7:-15,tone=1:9000:-9,tone=1:10000:-8,poly=3:-60,noise=-130",
     1 << 18, ["--fft-size", "65536", "--averages", "4", "--window", "hann"], None),
]


class PeerAgreement(unittest.TestCase):
    def compare(self, name, words, frames, options, rate=None):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, name + ".wav")
            subprocess.run([MAKE_WAV, wav, str(frames), words] + ([rate] if rate else []),
                           check=True)
            ours = os.path.join(work, "ours.json")
            theirs = os.path.join(work, "peer.json")
            subprocess.run([ANALYSE, wav, "--json", ours] + options, check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["/usr/bin/python3", PEER, wav, "--json", theirs] + options,
                           check=True, stderr=subprocess.DEVNULL)
            with open(ours) as f:
                a = json.load(f)
            with open(theirs) as f:
                b = json.load(f)
        self.assertEqual(a["sample_rate_hz"], b["sample_rate_hz"])
        self.assertEqual(len(a["channels"]), len(b["channels"]))
        compared = 0
        for ca, cb in zip(a["channels"], b["channels"]):
            for key, expected in cb.items():
                with self.subTest(scenario=name, channel=cb["channel"], figure=key):
                    got = ca[key]
                    if key == "imd":
                        self.compare_imd(got, expected)
                    elif isinstance(expected, float) and got is not None:
                        tolerance = TOLERANCE_DB
                        if key == "enob_bits":
                            tolerance = 0.01
                        elif key == "noise_rms_codes":
                            tolerance = 0.006 * expected  # 0.05 dB
                        elif key == "fundamental_hz":
                            tolerance = 1e-6
                        self.assertAlmostEqual(got, expected, delta=tolerance)
                        compared += 1
                    else:
                        self.assertEqual(got, expected)
        for row_a, row_b in zip(a["crosstalk_db"], b["crosstalk_db"]):
            for x, y in zip(row_a, row_b):
                with self.subTest(scenario=name, crosstalk=(x, y)):
                    if y is None:
                        self.assertIsNone(x)
                    else:
                        self.assertAlmostEqual(x, y, delta=TOLERANCE_DB)
        self.assertGreater(compared, 0)
        return a

    def compare_imd(self, got, expected):
        """The same two tones, shape and products: levels within 0.05 dB, frequencies within
        1e-6 Hz, everything else equal."""
        if expected is None or got is None:
            self.assertEqual(got, expected)
            return
        self.assertEqual(sorted(got), sorted(expected))
        self.assertEqual(len(got.get("products", [])), len(expected.get("products", [])))
        pairs = [(got, expected)] + list(zip(got.get("products", []),
                                             expected.get("products", [])))
        for a, b in pairs:
            for key, value in b.items():
                if key == "products":
                    continue
                if isinstance(value, float) and a[key] is not None:
                    self.assertAlmostEqual(a[key], value,
                                           delta=1e-6 if key.endswith("hz") else TOLERANCE_DB,
                                           msg=key)
                else:
                    self.assertEqual(a[key], value, msg=key)

    def test_intermodulation(self):
        kinds = []
        for name, words, frames, options, rate in IMD_SCENARIOS:
            a = self.compare(name, words, frames, options, rate)
            kinds.append([c["imd"]["kind"] if c["imd"] else "one tone" for c in a["channels"]])
        # The peer agrees on pairs that are there, of every shape.
        self.assertEqual(kinds[0][:6], ["smpte", "ccif", None, "smpte", "ccif", "one tone"])
        self.assertEqual(kinds[1][:2], ["smpte", "ccif"])
        # A third-order term alone: the second-order sidebands are a bound, the third measured.
        smpte = a["channels"][0]["imd"]
        self.assertTrue(smpte["md2_is_bound"])
        self.assertFalse(smpte["md3_is_bound"])

    def test_scenarios(self):
        for name, words, frames, options in SCENARIOS:
            a = self.compare(name, words, frames, options)
            with self.subTest(scenario=name):
                # The peer agrees on something that is there: the scenarios do produce tones.
                self.assertEqual(any(c["tone"] for c in a["channels"]), "tone=" in words)


if __name__ == "__main__":
    unittest.main()
