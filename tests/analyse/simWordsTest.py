#!/usr/bin/python3
"""The simulated bench's input words (gain=, delay=, offset=, poly=, common=, pink=) measured by
numpy/scipy on the samples the generator makes (makeSignalWav: the same Signal the simulated
ADC streams), against the values docs/simulated-bench.md defines.

Environment: MAKE_WAV (makeSignalWav).
"""
import json
import os
import subprocess
import tempfile
import unittest

import numpy as np
import soundfile
from scipy import signal as sps

MAKE_WAV = os.environ["MAKE_WAV"]

DEFAULT_RATE = 25e6 / 4 / 4 / 64  # 24414.0625 Hz, as the tool sets it
PERIOD = 4096  # samples: the period of the common and the 1/f noise
FULL_SCALE = 2.0**23


def samples(words, frames, rate=None):
    """The eight channels as signed codes / 2^23 (full-scale units), and the exact rate."""
    with tempfile.TemporaryDirectory() as work:
        wav = os.path.join(work, "signal.wav")
        command = [MAKE_WAV, wav, str(frames), words] + ([repr(rate)] if rate else [])
        subprocess.run(command, check=True)
        data, _ = soundfile.read(wav, dtype="int32")
        with open(wav + ".json") as f:
            exact_rate = json.load(f)["sampleRateHz"]
    return (data >> 8) / FULL_SCALE, exact_rate


def sine_fit(x, hz, rate, others=()):
    """Least-squares amplitude and phase (of sin(2 pi f t + phase)) at hz, fitted together with
    a DC term and sines at the `others` frequencies, so that their leakage does not bias it."""
    t = np.arange(len(x)) / rate
    columns = [np.ones_like(t)]
    for f in [hz] + [f for f in others if f != hz]:
        columns += [np.sin(2 * np.pi * f * t), np.cos(2 * np.pi * f * t)]
    coefficients, *_ = np.linalg.lstsq(np.column_stack(columns), x, rcond=None)
    s, c = coefficients[1], coefficients[2]
    return np.hypot(s, c), np.arctan2(c, s)


def products(f1, f2, order, rate):
    """Every m f1 + k f2 up to |m| + |k| = order, between DC and Nyquist."""
    found = {abs(m * f1 + k * f2) for m in range(-order, order + 1)
             for k in range(-order, order + 1) if 0 < abs(m) + abs(k) <= order}
    return sorted(f for f in found if 0 < f < rate / 2)


def wrap(turns):
    return (turns + 0.5) % 1.0 - 0.5


def db(x):
    return 20 * np.log10(x)


class Gain(unittest.TestCase):
    def test_gain_scales_tones_and_common_noise(self):
        cases = [
            # words, {channel: expected gain in dB against channel 0}
            ("tone=*:1000:-6,gain=1:-3.5,gain=2:6,gain=7:-40", {1: -3.5, 2: 6, 3: 0, 7: -40}),
            ("tone=*:3000:-20,gain=*:2,gain=5:-0.25", {5: -2.25, 6: 0}),
            ("common=-20,gain=3:-1.5,gain=4:0.01", {3: -1.5, 4: 0.01, 2: 0}),
            ("common=-30,tone=*:1000:-10,gain=*:-6,gain=6:1", {6: 7, 1: 0}),
        ]
        for words, expected in cases:
            x, rate = samples(words, 8 * PERIOD)
            for channel, gain_db in expected.items():
                with self.subTest(words=words, channel=channel):
                    if "tone" in words:
                        hz = float(words.split("tone=*:")[1].split(":")[0])
                        got = db(sine_fit(x[:, channel], hz, rate)[0] /
                                 sine_fit(x[:, 0], hz, rate)[0])
                    else:
                        got = db(np.std(x[:, channel]) / np.std(x[:, 0]))
                    self.assertAlmostEqual(got, gain_db, delta=0.001)


class Delay(unittest.TestCase):
    DELAYS_NS = [12.5, -700, 1, 20480.5, -123456.7, 0.3]

    def test_tone_and_harmonic_phase_by_least_squares(self):
        for rate in (None, 2 * DEFAULT_RATE):
            words = "tone=*:1000:-6,harmonic=2:-40," + ",".join(
                f"delay={c + 1}:{d}" for c, d in enumerate(self.DELAYS_NS))
            x, exact = samples(words, 32768, rate)
            _, ref1 = sine_fit(x[:, 0], 1000, exact, [2000])
            _, ref2 = sine_fit(x[:, 0], 2000, exact, [1000])
            for c, d_ns in enumerate(self.DELAYS_NS):
                with self.subTest(rate=exact, channel=c + 1, delay_ns=d_ns):
                    _, phase = sine_fit(x[:, c + 1], 1000, exact, [2000])
                    got = -wrap((phase - ref1) / (2 * np.pi)) / 1000 * 1e9
                    self.assertAlmostEqual(got, d_ns, delta=1.0)
                    _, phase2 = sine_fit(x[:, c + 1], 2000, exact, [1000])
                    got2 = -wrap((phase2 - ref2) / (2 * np.pi)) / 2000 * 1e9
                    self.assertAlmostEqual(got2, d_ns, delta=1.0)

    def test_common_noise_delay_across_the_band_and_same_noise_on_every_input(self):
        for rate in (None, 4 * DEFAULT_RATE):
            gains = [0, -1, 3, 0, -6, 0.5, 0, 2]
            words = "common=-20," + ",".join(
                f"delay={c + 1}:{d}" for c, d in enumerate(self.DELAYS_NS)) + "," + ",".join(
                f"gain={c}:{g}" for c, g in enumerate(gains))
            frames = 8 * PERIOD
            x, exact = samples(words, frames, rate)
            spectra = np.fft.rfft(x, axis=0)
            f = np.fft.rfftfreq(frames, 1 / exact)
            # The whole recording holds whole periods: every line on a bin, every 8th bin.
            lines = slice(8, frames // 2, 8)
            cross = spectra[lines, 1:] * np.conj(spectra[lines, :1])
            power = np.abs(spectra[lines, :1]) ** 2
            for c, d_ns in enumerate(self.DELAYS_NS):
                with self.subTest(rate=exact, channel=c + 1, delay_ns=d_ns):
                    h = cross[:, c] / power[:, 0]
                    # Remove the whole samples first so that the phase unwraps cleanly.
                    whole = np.round(d_ns * 1e-9 * exact) / exact
                    residual = np.angle(h * np.exp(2j * np.pi * f[lines] * whole))
                    slope = np.sum(residual * f[lines]) / np.sum(f[lines] ** 2)
                    got = (whole - slope / (2 * np.pi)) * 1e9
                    self.assertAlmostEqual(got, d_ns, delta=1.0)
                    self.assertAlmostEqual(db(np.median(np.abs(h))), gains[c + 1] - gains[0],
                                           delta=0.001)
                    # Gain and delay undone, the input carries channel 0's noise.
                    undone = spectra[lines, c + 1] * np.exp(
                        2j * np.pi * f[lines] * d_ns * 1e-9) / 10 ** (gains[c + 1] / 20)
                    same = spectra[lines, 0] / 10 ** (gains[0] / 20)
                    self.assertLess(np.max(np.abs(undone - same)) / np.mean(np.abs(same)), 1e-3)


class Offset(unittest.TestCase):
    def test_offset_is_exact(self):
        cases = [
            # words, {channel: offset in full-scale units}
            ("offset=0:-40:-,offset=3:-6", {0: -0.01, 3: 10 ** (-6 / 20), 1: 0}),
            ("offset=*:-20:+,offset=5:-60:-", {2: 0.1, 5: -0.001, 7: 0.1}),
            ("offset=2:0:-", {2: -1.0, 1: 0}),
        ]
        for words, expected in cases:
            x, _ = samples(words, 1000)
            for channel, offset in expected.items():
                with self.subTest(words=words, channel=channel):
                    code = max(min(round(offset * FULL_SCALE), FULL_SCALE - 1), -FULL_SCALE)
                    self.assertTrue(np.all(x[:, channel] * FULL_SCALE == code))


class Poly(unittest.TestCase):
    def test_harmonic_of_a_single_tone(self):
        # y = x + a_K x^K with a_K = 2^(K-1) 10^(DBC/20): a tone of amplitude A has its K-th
        # harmonic at a_K A^K / 2^(K-1), DBC + (K-1) * 20 log10(A) below the tone.
        cases = [(2, -60, -1), (3, -80, -1), (2, -100, -6), (5, -70, -3), (4, -90, -0.5)]
        for order, dbc, level in cases:
            x, rate = samples(f"tone=0:1000:{level},poly={order}:{dbc}", 32768)
            with self.subTest(order=order, dbc=dbc, level=level):
                harmonics = [k * 1000 for k in range(1, order + 1)]
                harmonic, _ = sine_fit(x[:, 0], order * 1000, rate, harmonics)
                self.assertAlmostEqual(db(harmonic) - level, dbc + (order - 1) * level,
                                       delta=0.1)

    def test_two_tones_make_intermodulation(self):
        f1, f2, l1, l2 = 1000.0, 1300.0, -7.0, -9.0
        a1, a2 = 10 ** (l1 / 20), 10 ** (l2 / 20)
        cases = [
            # words, [(frequency, expected amplitude)], from the trigonometric expansion of
            # a_K (a1 cos w1 t + a2 cos w2 t)^K
            ("poly=2:-60", [(f1 + f2, 2e-3 * a1 * a2), (f2 - f1, 2e-3 * a1 * a2)]),
            ("poly=3:-70", [(2 * f1 - f2, 0.75 * 4 * 10 ** (-70 / 20) * a1 * a1 * a2),
                            (2 * f2 - f1, 0.75 * 4 * 10 ** (-70 / 20) * a1 * a2 * a2),
                            (2 * f1 + f2, 0.75 * 4 * 10 ** (-70 / 20) * a1 * a1 * a2)]),
            ("poly=2:-80,poly=3:-60", [(f1 + f2, 2e-4 * a1 * a2),
                                      (2 * f2 - f1, 0.75 * 4e-3 * a1 * a2 * a2)]),
        ]
        for words, expected in cases:
            x, rate = samples(f"tone=1:{f1}:{l1},tone=1:{f2}:{l2}," + words, 32768)
            known = products(f1, f2, 5, rate)
            for hz, amplitude in expected:
                with self.subTest(words=words, hz=hz):
                    got, _ = sine_fit(x[:, 1], hz, rate, known)
                    self.assertAlmostEqual(db(got), db(amplitude), delta=0.1)
        # Per-tone harmonics alone make no intermodulation.
        x, rate = samples(f"tone=1:{f1}:{l1},tone=1:{f2}:{l2},harmonic=2:-40,harmonic=3:-40",
                          32768)
        known = products(f1, f2, 5, rate)
        for hz in (f1 + f2, f2 - f1, 2 * f1 - f2):
            self.assertLess(db(sine_fit(x[:, 1], hz, rate, known)[0]), -150)


class CommonNoise(unittest.TestCase):
    def test_level_and_flat_to_near_nyquist(self):
        for level in (-20, -60):
            x, rate = samples(f"common={level}", 16 * PERIOD)
            with self.subTest(level=level):
                # RMS in dBFS: a full-scale sine's RMS is 0 dBFS.
                self.assertAlmostEqual(db(np.std(x[:, 0]) * np.sqrt(2)), level, delta=0.001)
                # Segments of one period each: every line on its own bin.
                f, psd = sps.welch(x[:, 0], fs=rate, window="boxcar", nperseg=PERIOD)
                band = psd[(f > 0.005 * rate) & (f < 0.495 * rate)]
                self.assertLess(10 * np.log10(band.max() / band.min()), 0.1)
                for c in range(1, 8):
                    self.assertTrue(np.array_equal(x[:, c], x[:, 0]))


class PinkNoise(unittest.TestCase):
    def test_slope_and_level_at_1khz_at_any_rate(self):
        for rate in (None, 4 * DEFAULT_RATE):
            x, exact = samples("pink=-110", 16 * PERIOD, rate)
            f, psd = sps.welch(x, fs=exact, window="boxcar", nperseg=PERIOD, axis=0)
            band = (f >= 50) & (f <= 5000)
            for c in (0, 5):
                with self.subTest(rate=exact, channel=c):
                    # Density in dBFS/Hz: a full-scale sine's power (1/2) is 0 dB.
                    dens = 10 * np.log10(psd[band, c] / 0.5)
                    slope, at1k = np.polyfit(np.log10(f[band] / 1000), dens, 1)
                    self.assertAlmostEqual(slope, -10, delta=0.1)
                    self.assertAlmostEqual(at1k, -110, delta=0.1)
            # Independent between inputs: the lines' phases do not follow each other.
            spectra = np.fft.rfft(x[:PERIOD], axis=0)[1:PERIOD // 2]
            turn = spectra[:, 0] * np.conj(spectra[:, 3])
            self.assertLess(np.abs(np.mean(turn / np.abs(turn))), 0.1)


if __name__ == "__main__":
    unittest.main()
