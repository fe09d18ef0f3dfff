#!/usr/bin/python3
"""Two tones as adcboard-analyse hands them out: the table's intermodulation block, the JSON's
`imd` per channel (its products against numpy's reading of the nonlinearity), and the HTML
report's tables and spectrum marks. One recording: SMPTE on channel 0, CCIF on channel 1, a
pair of neither shape on channel 2, one tone on channel 3.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav).
"""
import json
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import numpy as np

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
SVG = "{http://www.w3.org/2000/svg}"
WORDS = ("tone=0:60:-3,tone=0:7000:-15,tone=1:19000:-7,tone=1:20000:-7,tone=2:1000:-6,"
         "tone=2:1500:-20,tone=3:1000:-1,harmonic=2:-70,poly=2:-80,poly=3:-70,noise=-140")


class TwoToneReports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        wav = os.path.join(cls.work.name, "twoTones.wav")
        subprocess.run([MAKE_WAV, wav, str(1 << 18), WORDS, "195312.5"], check=True)
        cls.json_path = os.path.join(cls.work.name, "figures.json")
        cls.html_path = os.path.join(cls.work.name, "report.html")
        run = subprocess.run([ANALYSE, wav, "--fft-size", "262144", "--json", cls.json_path,
                              "--report", cls.html_path], check=True, capture_output=True,
                             text=True)
        cls.table = run.stdout
        with open(cls.json_path) as f:
            cls.channels = json.load(f)["channels"]
        with open(cls.html_path, encoding="utf-8") as f:
            cls.root = ET.fromstring(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_json(self):
        smpte, ccif, neither, single = (self.channels[c] for c in range(4))
        self.assertEqual(smpte["imd"]["kind"], "smpte")
        self.assertEqual([p["label"] for p in smpte["imd"]["products"]],
                         ["f2-f1", "f2+f1", "f2-2f1", "f2+2f1"])
        for key in ("md2_db", "md3_db", "md_total_db"):
            self.assertLess(smpte["imd"][key], -50)
            self.assertFalse(smpte["imd"][key.replace("_db", "_is_bound")])
        self.assertEqual(ccif["imd"]["kind"], "ccif")
        self.assertEqual([(p["label"], p["order"]) for p in ccif["imd"]["products"]],
                         [("f2-f1", 2), ("2f1-f2", 3), ("2f2-f1", 3)])
        self.assertNotIn("md2_db", ccif["imd"])
        # Two equal third-order products (the tones are equal): their amplitudes add, +6.02 dB.
        self.assertAlmostEqual(ccif["imd"]["dfd3_db"], ccif["imd"]["products"][1]["db"] + 6.02,
                               delta=0.05)
        # Neither shape: the two tones' levels, nothing invented.
        self.assertEqual(sorted(neither["imd"]), ["f1_dbfs", "f1_hz", "f2_dbfs", "f2_hz", "kind"])
        self.assertIsNone(neither["imd"]["kind"])
        self.assertAlmostEqual(neither["imd"]["f2_dbfs"], -20, delta=0.05)
        self.assertIsNotNone(neither["thd_db"])
        self.assertIsNone(single["imd"])
        # Measured as intermodulation: no single-tone figure that would read f2 as a spur.
        for c in (smpte, ccif):
            for key in ("snr_db", "thd_db", "thdn_db", "sinad_db", "sfdr_db", "enob_bits"):
                self.assertIsNone(c[key], key)
            self.assertEqual(c["harmonics"], [])
            self.assertFalse(c["not_sine"])
            self.assertEqual(len(c["notes"]), 1)
            self.assertLess(c["noise_dbfs"], -138)
        self.assertTrue(smpte["notes"][0].startswith(
            "two tones: measured as intermodulation (SMPTE/DIN)"))
        self.assertTrue(ccif["notes"][0].startswith("two tones: measured as intermodulation (CCIF)"))
        self.assertTrue(any(n.startswith("two tones, f1 1000 Hz at -6.0 dBFS") and "fit neither" in n
                            for n in neither["notes"]))

    def test_products_against_the_polynomial(self):
        """Each product's level as numpy reads it off the nonlinearity itself: y = x + a2 x^2 +
        a3 x^3 on the two sines over one second, whole periods of every line (integer hertz),
        sampled finely enough that nothing aliases, its DFT read at each product."""
        a2, a3 = 2 * 10 ** (-80 / 20), 4 * 10 ** (-70 / 20)
        for channel, (f1, l1, f2, l2) in ((0, (60, -3, 7000, -15)), (1, (19000, -7, 20000, -7))):
            m = 1 << 17
            t = np.arange(m) / m
            x = 10 ** (l1 / 20) * np.sin(2 * np.pi * f1 * t) + \
                10 ** (l2 / 20) * np.sin(2 * np.pi * f2 * t)
            line = np.abs(np.fft.rfft(x + a2 * x ** 2 + a3 * x ** 3)) * 2 / m
            imd = self.channels[channel]["imd"]
            self.assertAlmostEqual(imd["f2_dbfs"], 20 * np.log10(line[f2]), delta=0.05)
            for p in imd["products"]:
                with self.subTest(channel=channel, product=p["label"]):
                    self.assertAlmostEqual(p["dbfs"], 20 * np.log10(line[round(p["hz"])]),
                                           delta=0.3)

    def test_table(self):
        lines = self.table.splitlines()
        start = next(i for i, l in enumerate(lines) if l.startswith("intermodulation"))
        # After the per-channel table, before the notes.
        self.assertLess(start, next(i for i, l in enumerate(lines) if l.startswith("note:")))
        rows = {l.split()[0]: l.split() for l in lines[start + 2:start + 7] if l[:2].strip().isdigit()}
        self.assertEqual(sorted(rows), ["0", "1", "2"])
        self.assertEqual(rows["0"][1], "SMPTE")
        self.assertEqual(rows["1"][1], "CCIF")
        self.assertEqual(rows["2"][1:2] + rows["2"][-3:], ["none", "n/a", "n/a", "n/a"])
        self.assertIn("f2+2f1 7120.00 Hz", self.table)
        self.assertIn("2f2-f1 21000.00 Hz", self.table)

    def test_html(self):
        tables = {t.get("id"): t for t in self.root.iter("table")}
        rows = [["".join(c.itertext()) for c in r] for r in tables["intermodulation"].findall("tr")]
        self.assertEqual([r[:2] for r in rows[1:]],
                         [["0", "SMPTE/DIN"], ["1", "CCIF"], ["2", "neither"]])
        products = [["".join(c.itertext()) for c in r] for r in tables["imd-products"].findall("tr")]
        self.assertEqual(len(products), 1 + 4 + 3)
        # The second tone and the products marked on that channel's spectrum.
        spectrum = [s for s in self.root.iter(SVG + "svg") if s.get("id") == "spectrum-1"][0]
        marks = ["".join(t.itertext()) for t in spectrum.iter(SVG + "text")]
        for label in ("f2-f1", "2f1-f2", "2f2-f1"):
            self.assertIn(label, marks)
        self.assertTrue(any(t.startswith("f1 19000.00 Hz") or t.startswith("f2 20000.00 Hz")
                            for t in marks), marks)
        data = json.loads(next(s for s in self.root.iter("script")
                               if s.get("id") == "spectra-data").text)
        labels = [m["label"] for m in data["channels"][0]["marks"]]
        self.assertEqual(labels[:2], ["F", "f2 7000.00 Hz"])
        self.assertIn("f2+2f1", labels)


if __name__ == "__main__":
    unittest.main()
