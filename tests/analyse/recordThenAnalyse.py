#!/usr/bin/python3
"""A tone recorded on the simulated bench by adcboard-record-sim (real time, about 5 s), then
measured by adcboard-analyse: the figures the scenario words set, the report written.

Environment: ANALYSE (adcboard-analyse), RECORD (adcboard-record-sim).
"""
import json
import os
import subprocess
import tempfile
import unittest

WORDS = "tone=3:1500:-6,harmonic=2:-90,noise=-120,crosstalk=-100"


class RecordThenAnalyse(unittest.TestCase):
    def test_recorded_tone_measures_as_set(self):
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, ADCBOARD_SIM=WORDS)
            subprocess.run([os.environ["RECORD"], "--samples", "16384", "-o", "capture.wav"],
                           cwd=work, env=env, check=True, capture_output=True, timeout=60)
            subprocess.run([os.environ["ANALYSE"], "capture.wav", "--fft-size", "16384",
                            "--driven", "3",
                            "--json", "figures.json", "--report", "report.html"],
                           cwd=work, check=True, capture_output=True, timeout=60)
            with open(os.path.join(work, "figures.json")) as f:
                doc = json.load(f)
            self.assertTrue(os.path.getsize(os.path.join(work, "report.html")) > 10000)
        self.assertEqual(doc["sample_rate_hz"], 24414.0625)
        self.assertEqual(doc["sample_rate_from"], "sidecar")
        tone = doc["channels"][3]
        self.assertAlmostEqual(tone["fundamental_hz"], 1500, delta=0.01)
        self.assertAlmostEqual(tone["fundamental_dbfs"], -6, delta=0.1)
        self.assertAlmostEqual(tone["thd_db"], -90, delta=0.1)
        self.assertAlmostEqual(tone["snr_db"], 114, delta=0.2)
        for victim in (0, 7):
            self.assertAlmostEqual(doc["crosstalk_db"][3][victim], -100, delta=0.2)
            self.assertTrue(doc["channels"][victim]["idle"])


if __name__ == "__main__":
    unittest.main()
