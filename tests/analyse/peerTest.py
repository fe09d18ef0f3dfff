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

# Two tones through the simulated bench's nonlinearity, at the fastest rate (195312.5 Hz, the
# tones up to 40 kHz): SMPTE 60 Hz and 7 kHz, CCIF 19 and 20 kHz, DIN 250 Hz and 8 kHz (its 32nd
# harmonic), a pair of neither shape, a single tone with harmonics, SMPTE pairs with f2 on f1's
# 8th and 9th harmonic; then averaged Hann records
# at the slowest rate, a third-order term alone (the second-order products below the noise).
IMD_SCENARIOS = [
    ("twoToneShapes",
     "tone=0:60:-3,tone=0:7000:-15,tone=1:19000:-7,tone=1:20000:-7,tone=2:1000:-6,"
     "tone=2:1500:-20,tone=3:250:-4,tone=3:8000:-16,tone=4:40000:-12,tone=4:43000:-12.5,"
     "tone=5:1000:-1,harmonic=2:-30,tone=6:1000:-4,tone=6:8000:-16,tone=7:1100:-4,"
     "tone=7:9900:-16,poly=2:-80,poly=3:-70,noise=-140", 1 << 20,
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
                    if key == "imd":
                        self.compare_imd(ca[key], expected)
                    else:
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


# The transfer function: scenario words, frames, options. The simulated bench's rate is 195312.5
# Hz, the converter's fastest.
TRANSFER_SCENARIOS = [
    ("delaysAndGainsRect",
     "common=-26,delay=1:20480.5,gain=1:-0.5,delay=3:-1234.567,gain=3:2,noise=-90", 262144,
     ["--fft-size", "262144"]),
    ("noisyHannAgainstChannel3",
     "common=-30,delay=2:777.7,gain=5:-3,noise=-55,seed=4", 131072,
     ["--fft-size", "65536", "--averages", "2", "--reference", "3", "--transfer-window", "hann",
      "--transfer-segment", "8192"]),
    ("noCommonSignalBh7", "noise=-60,tone=4:3000:-10", 65536,
     ["--transfer-window", "bh7", "--transfer-segment", "2048"]),
]


class TransferAgreement(unittest.TestCase):
    """Gain, phase and coherence in every bin, and the summary, against scipy.signal's csd,
    welch and coherence."""

    def test_scenarios(self):
        for name, words, frames, options in TRANSFER_SCENARIOS:
            with tempfile.TemporaryDirectory() as work:
                wav = os.path.join(work, name + ".wav")
                subprocess.run([MAKE_WAV, wav, str(frames), words, "195312.5"], check=True)
                docs = []
                for program in ([ANALYSE], ["/usr/bin/python3", PEER]):
                    out = os.path.join(work, "out.json")
                    subprocess.run(program + [wav, "--transfer", "--json", out] + options,
                                   check=True, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                    with open(out) as f:
                        docs.append(json.load(f)["transfer"])
            ours, peer = docs
            self.assertEqual(ours["reference"], peer["reference"], name)
            self.assertEqual([c["channel"] for c in ours["channels"]],
                             [c["channel"] for c in peer["channels"]])
            for a, b in zip(ours["channels"], peer["channels"]):
                with self.subTest(scenario=name, channel=a["channel"]):
                    self.assertEqual(len(a["frequency_hz"]), len(b["frequency_hz"]))
                    for x, y in zip(a["frequency_hz"], b["frequency_hz"]):
                        self.assertAlmostEqual(x, y, delta=1e-9)
                    for key, tolerance in (("gain_db", 1e-6), ("coherence", 1e-9)):
                        for x, y in zip(a[key], b[key]):
                            if y is None:
                                self.assertIsNone(x, key)
                            else:
                                self.assertAlmostEqual(x, y, delta=tolerance, msg=key)
                    for x, y in zip(a["phase_deg"], b["phase_deg"]):
                        self.assertEqual(x is None, y is None)
                        if y is not None:
                            self.assertLess(abs((x - y + 180) % 360 - 180), 1e-6)
                    self.assertEqual(a["coherent_bins"], b["coherent_bins"])
                    for key, tolerance in (("gain_db_mean", 1e-6), ("delay_ns", 1e-3)):
                        if b[key] is None:
                            self.assertIsNone(a[key], key)
                        else:
                            self.assertAlmostEqual(a[key], b[key], delta=tolerance, msg=key)
            # The scenarios hold what they are for: trusted bins where a common signal is, none
            # where there is not.
            self.assertEqual(any(c["coherent_bins"] > 0 for c in ours["channels"]),
                             "common=" in words, name)


class SeriesPeerAgreement(unittest.TestCase):
    """--every block by block against the peer's own: the same blocks measured and left out
    (gaps the sidecar lists, exact and to a range, and the partial end), every figure within
    the tolerances above, phases within 1e-4 degrees."""

    def test_blocks(self):
        words = ",".join(f"tone={c}:1000:-1" for c in range(7)) + \
            ",harmonic=2:-100,noise=-125,delay=1:20480.5,delay=2:-3000,delay=5:700000," \
            "gain=3:-20,offset=4:-50,offset=6:-40:-"
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "series.wav")
            subprocess.run([MAKE_WAV, wav, "130000", words], check=True)
            with open(wav + ".json") as f:
                sidecar = json.load(f)
            sidecar["losses"] = [{"sampleIndex": 30000},
                                 {"sampleIndex": 61000, "sampleIndexLast": 62000}]
            with open(wav + ".json", "w") as f:
                json.dump(sidecar, f)
            results = {}
            for every, fft in (("0.6", "4096"), ("1.3", "8192")):
                options = ["--every", every, "--fft-size", fft]
                ours, theirs = os.path.join(work, "ours.json"), os.path.join(work, "peer.json")
                subprocess.run([ANALYSE, wav, "--json", ours] + options, check=True,
                               stdout=subprocess.DEVNULL)
                subprocess.run(["/usr/bin/python3", PEER, wav, "--json", theirs] + options,
                               check=True, stderr=subprocess.DEVNULL)
                with open(ours) as f, open(theirs) as g:
                    results[every] = json.load(f)["series"], json.load(g)["series"]
        for every, (a, b) in results.items():
            with self.subTest(every=every):
                self.assertEqual(a["records_per_block"], b["records_per_block"])
                self.assertEqual(a["reference"], b["reference"])
                self.assertEqual([k["first_sample"] for k in a["skipped"]],
                                 [k["first_sample"] for k in b["skipped"]])
                self.assertEqual([k["first_sample"] for k in a["blocks"]],
                                 [k["first_sample"] for k in b["blocks"]])
                self.assertGreaterEqual(len(a["skipped"]), 3)
            tolerance = {"frequency_hz": 1e-6, "phase_deg": 1e-4}
            for block_a, block_b in zip(a["blocks"], b["blocks"]):
                self.assertAlmostEqual(block_a["start_s"], block_b["start_s"], delta=1e-12)
                for ca, cb in zip(block_a["channels"], block_b["channels"]):
                    for key, expected in cb.items():
                        with self.subTest(every=every, block=block_b["first_sample"],
                                          channel=cb["channel"], figure=key):
                            if isinstance(expected, float):
                                self.assertAlmostEqual(ca[key], expected,
                                                       delta=tolerance.get(key, TOLERANCE_DB))
                            else:
                                self.assertEqual(ca[key], expected)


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
