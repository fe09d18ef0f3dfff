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


class PeerAgreement(unittest.TestCase):
    def compare(self, name, words, frames, options):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, name + ".wav")
            subprocess.run([MAKE_WAV, wav, str(frames), words], check=True)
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
                    if isinstance(expected, float) and got is not None:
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

    def test_scenarios(self):
        for name, words, frames, options in SCENARIOS:
            a = self.compare(name, words, frames, options)
            with self.subTest(scenario=name):
                # The peer agrees on something that is there: the scenarios do produce tones.
                self.assertEqual(any(c["tone"] for c in a["channels"]), "tone=" in words)


# The sine fit and the matching: name, words, frames, sample rate, analyser options.
SINE_FIT_SCENARIOS = [
    # The ADC's top rate; gains, delays in fractions of a sample; channel 3 carries a second
    # tone, which stays in its residual.
    ("matchingTopRate",
     "tone=*:1000:-7,tone=3:2500:-20,gain=1:3,delay=1:1234.5,gain=2:-2.5,delay=2:-800.25,"
     "gain=5:6,delay=5:4999,gain=6:-6,delay=6:-4999.9,noise=-110,seed=5", 262144, 195312.5,
     ["--fft-size", "262144"]),
    # On a bin, a reference other than 0, harmonics, an offset and two channels at another
    # frequency (left out of the matching) or none (no fit).
    ("referenceTwoOnBin",
     "tone=1:732.421875:-3,tone=2:732.421875:-3,tone=4:732.421875:-1,tone=5:1500:-10,"
     "harmonic=2:-90,harmonic=3:-100,offset=*:-50,delay=4:-3000,gain=2:-0.7,noise=-125,seed=9",
     131072, 24414.0625, ["--fft-size", "65536", "--averages", "2", "--reference", "2"]),
]

# (key, tolerance, relative)
SINE_FIT_TOLERANCES = {
    "amplitude_dbfs": (1e-5, False), "frequency_hz": (1e-9, True),
    "frequency_sigma_hz": (1e-3, True), "phase_deg": (1e-5, False),
    "offset_codes": (1e-4, False), "residual_rms_codes": (1e-6, True), "sinad_db": (1e-5, False),
    "enob_bits": (1e-5, False), "enob_sinad_bits": (1e-5, False),
}
MATCH_TOLERANCES = {"gain_db": 1e-5, "phase_deg": 1e-5, "delay_ns": 0.05}


class SineFitPeerAgreement(unittest.TestCase):
    def test_sine_fits_and_matching(self):
        for name, words, frames, rate, options in SINE_FIT_SCENARIOS:
            with tempfile.TemporaryDirectory() as work:
                wav = os.path.join(work, name + ".wav")
                subprocess.run([MAKE_WAV, wav, str(frames), words, str(rate)], check=True)
                ours, theirs = os.path.join(work, "ours.json"), os.path.join(work, "peer.json")
                subprocess.run([ANALYSE, wav, "--json", ours] + options, check=True,
                               stdout=subprocess.DEVNULL)
                subprocess.run(["/usr/bin/python3", PEER, wav, "--json", theirs, "--sine-fit"]
                               + options, check=True, stderr=subprocess.DEVNULL)
                with open(ours) as f:
                    a = json.load(f)
                with open(theirs) as f:
                    b = json.load(f)
            fitted = 0
            for ca, cb in zip(a["channels"], b["channels"]):
                with self.subTest(scenario=name, channel=cb["channel"]):
                    self.assertEqual(ca["sine_fit"] is None, cb["sine_fit"] is None)
                    if cb["sine_fit"] is None:
                        continue
                    fitted += 1
                    self.assertEqual(set(ca["sine_fit"]) - {"iterations"}, set(cb["sine_fit"]))
                    for key, (tolerance, relative) in SINE_FIT_TOLERANCES.items():
                        expected = cb["sine_fit"][key]
                        delta = tolerance * abs(expected) if relative else tolerance
                        self.assertAlmostEqual(ca["sine_fit"][key], expected, delta=delta,
                                               msg=key)
            ma, mb = a["matching"], b["matching"]
            with self.subTest(scenario=name, matching=True):
                self.assertEqual(ma["reference"], mb["reference"])
                self.assertAlmostEqual(ma["frequency_hz"], mb["frequency_hz"],
                                       delta=1e-9 * mb["frequency_hz"])
                self.assertEqual([c["channel"] for c in ma["channels"]],
                                 [c["channel"] for c in mb["channels"]])
                for x, y in zip(ma["channels"], mb["channels"]):
                    for key, tolerance in MATCH_TOLERANCES.items():
                        self.assertAlmostEqual(x[key], y[key], delta=tolerance, msg=key)
            with self.subTest(scenario=name):
                # Something was fitted and matched beside the reference.
                self.assertGreaterEqual(fitted, 4)
                self.assertGreaterEqual(len(ma["channels"]), 3)


if __name__ == "__main__":
    unittest.main()
