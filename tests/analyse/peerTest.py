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
    # Noise in volts and in a band, A-weighted figures, AES17's dynamic range of tones near
    # -60 dBFS (channel 2's harmonic folds back beyond the band).
    ("bandVoltsAndDynamicRange",
     "tone=1:1000.37:-60,tone=2:7001:-55,tone=3:997:-3,harmonic=2:-30,noise=-105,seed=9",
     131072, ["--fft-size", "131072", "--band", "20:5000", "--full-scale", "0:2.5,1:10,3:0.5"]),
    ("wholeBandOneFullScale", "tone=4:1234.5:-62,noise=-115,seed=3", 65536,
     ["--full-scale", "4.096"]),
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

        def same(key, got, expected, where):
            if isinstance(expected, dict):
                for k, v in expected.items():
                    same(k, got[k], v, where + (k,))
            elif isinstance(expected, list) and isinstance(got, list):
                self.assertEqual(len(got), len(expected), where)
                for g, e in zip(got, expected):
                    same(key, g, e, where)
            elif isinstance(expected, float) and got is not None:
                tolerance = TOLERANCE_DB
                if key.endswith("_bits"):
                    tolerance = 0.01
                elif key in ("noise_rms_codes", "rms_uv", "density_nv_per_rthz"):
                    tolerance = 0.006 * expected  # 0.05 dB
                elif key in ("fundamental_hz", "band_hz", "full_scale_volts", "peak_to_peak_uv"):
                    tolerance = 1e-6 * max(1.0, abs(expected))
                self.assertAlmostEqual(got, expected, delta=tolerance, msg=str(where))
                nonlocal compared
                compared += 1
            else:
                self.assertEqual(got, expected, where)

        for ca, cb in zip(a["channels"], b["channels"]):
            for key, expected in cb.items():
                with self.subTest(scenario=name, channel=cb["channel"], figure=key):
                    same(key, ca[key], expected, (key,))
        self.assertEqual(a["band_hz"], b["band_hz"])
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


if __name__ == "__main__":
    unittest.main()
