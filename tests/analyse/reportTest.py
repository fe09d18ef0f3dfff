#!/usr/bin/python3
"""The HTML report of adcboard-analyse: well-formed XML with its SVG plots present and labelled,
self-contained (scripts inline, nothing fetched), and once rendered by headless Chromium to a PNG
that shows the plots.

Environment: ANALYSE (adcboard-analyse), MAKE_WAV (makeSignalWav); CHROMIUM (default
/usr/bin/chromium).
"""
import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from PIL import Image

ANALYSE = os.environ["ANALYSE"]
MAKE_WAV = os.environ["MAKE_WAV"]
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
SVG = "{http://www.w3.org/2000/svg}"


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        wav = os.path.join(cls.work.name, "tone.wav")
        subprocess.run([MAKE_WAV, wav, "16384",
                        "tone=0:1000:-1,harmonic=2:-90,harmonic=3:-100,noise=-120,"
                        "crosstalk=-105"], check=True)
        cls.html = os.path.join(cls.work.name, "report.html")
        subprocess.run([ANALYSE, wav, "--fft-size", "16384", "--driven", "0", "--report", cls.html],
                       check=True,
                       stdout=subprocess.DEVNULL)
        with open(cls.html, encoding="utf-8") as f:
            cls.text = f.read()
        cls.root = ET.fromstring(cls.text)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def svg(self, ident):
        found = [s for s in self.root.iter(SVG + "svg") if s.get("id") == ident]
        self.assertEqual(len(found), 1, ident)
        svg = found[0]
        self.assertTrue(svg.findtext(SVG + "title"), ident)
        self.assertTrue(svg.get("aria-label"), ident)
        return svg

    def texts(self, svg):
        return ["".join(t.itertext()) for t in svg.iter(SVG + "text")]

    def test_self_contained(self):
        # Scripts only inline: the live page's plotting code (uPlot, plots.js) and the spectra's
        # data, nothing loaded from elsewhere.
        scripts = list(self.root.iter("script"))
        self.assertTrue(any("uPlot" in (s.text or "") for s in scripts))
        self.assertTrue(any("AdcPlots" in (s.text or "") for s in scripts))
        for element in self.root.iter():
            for attribute in ("src", "href", "{http://www.w3.org/1999/xlink}href"):
                self.assertIsNone(element.get(attribute), element.tag)
        self.assertNotIn("url(", self.text)
        self.assertNotIn("@import", self.text)

    def test_spectrum_of_every_channel_with_markers_and_noise_floor(self):
        for channel in range(8):
            with self.subTest(channel=channel):
                svg = self.svg(f"spectrum-{channel}")
                texts = self.texts(svg)
                self.assertIn("frequency (Hz)", texts)
                self.assertIn("level (dBFS)", texts)
                trace = svg.find(f"{SVG}polyline[@class='spectrum']")
                self.assertGreater(len(trace.get("points").split()), 500)
                self.assertIsNotNone(svg.find(f"{SVG}line[@class='noise-floor']"))
                self.assertTrue(any(t.startswith("mean noise per bin") for t in texts))
        marks = self.texts(self.svg("spectrum-0"))
        self.assertTrue(any(t.startswith("F 1000.00 Hz -1.0 dBFS") for t in marks), marks)
        self.assertIn("H2", marks)
        self.assertIn("H3", marks)

    def test_time_histogram_and_crosstalk_plots(self):
        time_plot = self.svg("time")
        self.assertEqual(len(time_plot.findall(f"{SVG}polyline[@class='trace']")), 8)
        self.assertIn("sample", self.texts(time_plot))
        histogram = self.svg("histogram")
        self.assertIn("code (24-bit)", self.texts(histogram))
        self.assertGreater(len(histogram.findall(f"{SVG}g[@class='bars']/{SVG}rect")), 10)
        crosstalk = self.svg("crosstalk")
        labels = self.texts(crosstalk)
        self.assertEqual(sum(1 for t in labels if t == "-105.0" or t == "-104.9"
                             or t == "-105.1"), 7, labels)
        self.assertIn("from 0", labels)
        self.assertIn("to 7", labels)

    def test_figures_table(self):
        table = [t for t in self.root.iter("table") if t.get("id") == "figures"][0]
        rows = table.findall("tr")
        self.assertEqual(len(rows), 9)
        headers = ["".join(h.itertext()) for h in rows[0].findall("th")]
        for name in ("SNR dB", "THD dB", "SINAD dB", "SFDR dB", "ENOB bits", "noise dBFS"):
            self.assertIn(name, headers)
        first = ["".join(c.itertext()) for c in rows[1].findall("td")]
        self.assertEqual(first[headers.index("fundamental dBFS")], "-1.00")

    def test_sine_fit_residual_against_time_and_phase(self):
        # Channel 0's residual is mostly its second harmonic (-91 dBFS, some 240 codes, over
        # noise of 6 codes RMS): against the tone's phase it is a curve, thin where the noise
        # alone spreads it; against time every column holds all phases, a wide band.
        def band(ident):
            svg = self.svg(ident)
            points = [tuple(map(float, p.split(",")))
                      for p in svg.find(f"{SVG}polygon[@class='residual']").get("points").split()]
            half = len(points) // 2
            self.assertLessEqual(half, 800)  # decimated to a value pair per pixel column
            high, low = [y for _, y in points[:half]], [y for _, y in points[half:][::-1]]
            middle = [(a + b) / 2 for a, b in zip(high, low)]
            thickness = sorted(b - a for a, b in zip(high, low))[half // 2]
            return max(middle) - min(middle), thickness, self.texts(svg)

        swing, thin, texts = band("residual-phase-0")
        self.assertIn("360", texts)
        self.assertGreater(swing, 3 * thin)
        _, wide, texts = band("residual-time-0")
        self.assertIn("sample", texts)
        self.assertGreater(wide, 3 * thin)
        # Only channel 0 carries a tone: the others, idle, have no fit.
        self.assertFalse([s for s in self.root.iter(SVG + "svg") if s.get("id") ==
                          "residual-time-1"])
        table = [t for t in self.root.iter("table") if t.get("id") == "sine-fits"][0]
        self.assertEqual(len(table.findall("tr")), 2)

    def test_renders_in_chromium(self):
        png = os.path.join(self.work.name, "report.png")
        with tempfile.TemporaryDirectory() as profile:
            subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                            "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--no-first-run", f"--user-data-dir={profile}",
                            f"--screenshot={png}", "--window-size=1200,1600",
                            "file://" + self.html],
                           check=True, capture_output=True, timeout=120)
        image = Image.open(png).convert("RGB")
        self.assertEqual(image.size, (1200, 1600))
        pixels = list(image.getdata())
        not_white = sum(1 for p in pixels if p != (255, 255, 255))
        self.assertGreater(not_white / len(pixels), 0.02)
        # Channel 0's spectrum trace (#1f77b4) is drawn, not only the page's text.
        blue = sum(1 for r, g, b in pixels if abs(r - 0x1f) < 40 and abs(g - 0x77) < 40
                   and abs(b - 0xb4) < 40)
        self.assertGreater(blue, 200)


if __name__ == "__main__":
    unittest.main()
