#!/usr/bin/python3
"""The analyser's figures computed independently with numpy/scipy, as a peer to check it.

    peer.py FILE.wav [--fft-size N] [--averages K] [--start SECONDS] [--window bh7|hann|flattop]
                     [--sine-fit] [--reference CH] [--json OUT]

Reads the recording with soundfile (libsndfile) and its sidecar FILE.wav.json for the exact
sample rate; windows, transforms (scipy.fft) and integrates the spectrum the way the analyser's
README describes; prints the figures as JSON (per channel, the same keys as adcboard-analyse's
--json) and, on stderr, the seconds the analysis took from opening the file. With --sine-fit,
each channel's "sine_fit" and the top-level "matching" too.
"""
import argparse
import json
import math
import sys
import time

import numpy as np
import scipy.fft
import scipy.signal
import soundfile

BH7 = [0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
       0.01081174209837, 0.00077658482522, 0.00001388721735]
FLATTOP_D_ANTONA = [0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368]
TONE_OVER_LOBE_NOISE = 10.0
MAX_HARMONIC = 9
CODES = 2.0 ** 23


def window(kind, n):
    if kind == "bh7":
        return scipy.signal.windows.general_cosine(n, BH7, sym=False), 7
    if kind == "hann":
        return scipy.signal.windows.hann(n, sym=False), 4
    return scipy.signal.windows.general_cosine(n, FLATTOP_D_ANTONA, sym=False), 5


def dbfs(power):
    return 10 * math.log10(power / 0.5) if power > 0 else None


def ratio_db(num, den):
    return 10 * math.log10(num / den) if num > 0 and den > 0 else None


def lobe(centre, width, last):
    return np.arange(max(centre - width, 0), min(centre + width, last) + 1)


def channel_figures(ch, x, spectrum, dc, n, rate, enbw, width):
    half = n // 2
    bin_hz = rate / n
    mean_square = float(np.mean(x * x))
    f = {"channel": ch, "dc_dbfs": dbfs(dc * dc), "rms_dbfs": dbfs(mean_square),
         "peak_dbfs": ratio_db(float(np.max(np.abs(x))) ** 2, 1.0)}
    # 0 noise, 1 fundamental, 2..9 harmonics, 10 DC (its own bin: the offset is fitted out)
    owner = np.zeros(half + 1, dtype=np.int8)
    owner[0] = 10
    peak = 1 + int(np.argmax(spectrum[1:]))
    tone_bins = lobe(peak, width, half)
    free = owner[tone_bins] == 0
    owner[tone_bins[free]] = 1
    centre = float(np.sum(tone_bins * spectrum[tone_bins]) / np.sum(spectrum[tone_bins])) \
        if np.sum(spectrum[tone_bins]) > 0 else 0.0
    harmonic_hz = {}
    harmonic_bin = {}
    for h in range(2, MAX_HARMONIC + 1):
        at = math.fmod(h * centre, n)
        if at > half:
            at = n - at
        harmonic_hz[h] = at * bin_hz
        b = int(round(at))
        if owner[b] == 0:
            bins = lobe(b, width, half)
            owner[bins[owner[bins] == 0]] = h
            harmonic_bin[h] = b

    def per_bin(o):
        noise_bins = spectrum[o == 0]
        return float(np.mean(noise_bins)) if noise_bins.size else 0.0

    def component(o, k, density):
        return float(np.sum(spectrum[o == k])) - density * int(np.count_nonzero(o == k))

    density = per_bin(owner)
    fundamental = component(owner, 1, density)
    tone = peak > 0 and fundamental > TONE_OVER_LOBE_NOISE * density * np.count_nonzero(owner == 1) \
        and fundamental > 0.5e-25 and fundamental > 1e-20 * mean_square
    near_dc = tone and centre < width + 0.5
    if near_dc:
        tone = False
    elif not tone:
        owner[owner != 10] = 0
        density = per_bin(owner)
    noise = density * half
    idle = not tone and not near_dc
    f.update({"tone": bool(tone), "noise_dbfs": dbfs(noise),
              "noise_rms_codes": math.sqrt(noise) * CODES if noise > 0 else None,
              "noise_floor_dbfs_per_bin": dbfs(density), "idle": idle,
              "dynamic_range_db": -dbfs(noise) if idle and noise > 0 else None,
              "thd_is_bound": False})
    for key in ("fundamental_hz", "fundamental_dbfs", "snr_db", "thd_db", "thdn_db", "sinad_db",
                "sfdr_db", "enob_bits"):
        f[key] = None
    f["_density"] = density
    if not tone:
        return f
    # A harmonic counts where it stands ten times above the noise its bins hold; below that,
    # ten times that noise bounds it.
    measured, bounds = [], []
    f["_harmonic_bins"] = []
    for h in range(2, MAX_HARMONIC + 1):
        if not np.any(owner == h):
            continue
        p = component(owner, h, density)
        bound = TONE_OVER_LOBE_NOISE * density * int(np.count_nonzero(owner == h))
        (measured if p > bound else bounds).append(p if p > bound else bound)
        if p > bound:
            f["_harmonic_bins"].append(harmonic_bin[h])
    harmonics = sum(measured)
    spur = max(measured + [0.0])
    noise_only = np.flatnonzero(owner == 0)
    top = int(noise_only[np.argmax(spectrum[noise_only])])
    around = lobe(top, width, half)
    around = around[owner[around] == 0]
    spur = max(spur, float(spectrum[top]) * enbw,
               float(np.sum(spectrum[around])) - density * around.size)
    f["fundamental_hz"] = centre * bin_hz
    f["fundamental_dbfs"] = dbfs(fundamental)
    f["snr_db"] = ratio_db(fundamental, noise)
    if harmonics > 0:
        f["thd_db"] = ratio_db(harmonics, fundamental)
    else:
        f["thd_db"] = ratio_db(sum(bounds), fundamental)
        f["thd_is_bound"] = f["thd_db"] is not None
    f["thdn_db"] = ratio_db(noise + harmonics, fundamental)
    f["sinad_db"] = -f["thdn_db"]
    f["sfdr_db"] = ratio_db(fundamental, spur)
    f["enob_bits"] = (f["sinad_db"] - f["fundamental_dbfs"] - 10 * math.log10(1.5)) / \
        (20 * math.log10(2))
    f["_bin"] = peak
    f["_power"] = fundamental
    return f


def analyse(path, n, records, start, kind):
    info = soundfile.info(path)
    rate = float(info.samplerate)
    try:
        with open(path + ".json") as sidecar:
            notes = json.load(sidecar)
        rate = float(notes.get("sampleRateHz", notes.get("sample_rate_hz", rate)))
    except (OSError, ValueError, AttributeError):
        pass
    first = int(round(start * rate))
    data, _ = soundfile.read(path, frames=n * records, start=first, dtype="float64",
                             always_2d=True)
    w, width = window(kind, n)
    enbw = n * np.sum(w * w) / np.sum(w) ** 2
    # Every channel and record at once: shape (channels, records, n).
    x = data.T.reshape(data.shape[1], records, n)
    # Each record's offset: its window-weighted mean, taken out before the window so that the
    # windowed record sums to zero (an empty DC bin, no lobe around it).
    offsets = (x * w).sum(axis=-1) / w.sum()
    spectra = np.abs(scipy.fft.rfft((x - offsets[..., None]) * w, axis=-1)) ** 2
    spectra[..., 1:n // 2] *= 2
    spectra = spectra.mean(axis=1) / (n * np.sum(w * w))
    figures = [channel_figures(c, data[:, c], spectra[c], float(offsets[c].mean()), n, rate,
                               enbw, width)
               for c in range(data.shape[1])]
    return {"sample_rate_hz": rate, "fft_size": n, "averages": records, "window": kind,
            "channels": figures, "crosstalk_db": crosstalk(figures, spectra, width)}


def crosstalk(figures, spectra, width):
    count = len(figures)
    tones = [f for f in figures if f["tone"]]
    source = {}
    for f in tones:
        source[f["channel"]] = not any(
            o is not f and abs(o["_bin"] - f["_bin"]) <= width
            and o["fundamental_dbfs"] - f["fundamental_dbfs"] >= 20 for o in tones)
    matrix = [[None] * count for _ in range(count)]
    for s, is_source in source.items():
        if not is_source:
            continue
        centre = figures[s]["_bin"]
        for d in range(count):
            # The victim's own tone or measured harmonic at that frequency is not crosstalk.
            own = ([figures[d]["_bin"]] if source.get(d) else []) + \
                figures[d].get("_harmonic_bins", [])
            if d == s or any(abs(b - centre) <= 2 * width for b in own):
                continue
            bins = lobe(centre, width, spectra.shape[1] - 1)
            noise = figures[d]["_density"] * bins.size
            leaked = float(np.sum(spectra[d][bins])) - noise
            if leaked > TONE_OVER_LOBE_NOISE * noise and leaked > 0:
                matrix[s][d] = 10 * math.log10(leaked / figures[s]["_power"])
    for f in figures:
        for key in ("_bin", "_power", "_density", "_harmonic_bins"):
            f.pop(key, None)
    return matrix


def fit3(x, hz, rate):
    """The three-parameter least-squares fit at hz, t = 0 at the first sample, by
    numpy.linalg.lstsq: (amplitude, phase in radians, offset, residual RMS) of
    x = A cos(2 pi f t + phi) + C."""
    arg = 2 * np.pi * hz * (np.arange(x.size) / rate)
    m = np.column_stack([np.cos(arg), np.sin(arg), np.ones(x.size)])
    (a, b, c), *_ = np.linalg.lstsq(m, x, rcond=None)
    # a cos + b sin = A cos(arg + phi) with A cos phi = a, -A sin phi = b.
    residual = x - m @ np.array([a, b, c])
    return math.hypot(a, b), math.atan2(-b, a), c, float(np.sqrt(np.mean(residual ** 2)))


def fit4(x, start_hz, rate, iterations=50):
    """IEEE 1057's four-parameter fit: Gauss-Newton steps on (a, b, c, f), each a linear
    least-squares problem (numpy.linalg.lstsq) in time centred on the record, from start_hz.
    The frequency it converges to, or None."""
    tc = np.arange(x.size) / rate
    tc -= tc.mean()
    hz = start_hz
    arg = 2 * np.pi * hz * tc
    (a, b, _), *_ = np.linalg.lstsq(np.column_stack([np.cos(arg), np.sin(arg), np.ones(x.size)]),
                                    x, rcond=None)
    for _ in range(iterations):
        arg = 2 * np.pi * hz * tc
        co, si = np.cos(arg), np.sin(arg)
        m = np.column_stack([co, si, np.ones(x.size), 2 * np.pi * tc * (b * co - a * si)])
        (a, b, _, step), *_ = np.linalg.lstsq(m, x, rcond=None)
        hz += step
        if not 0 < hz < rate / 2:
            return None
        # The step moves the phase at the record's ends by pi |step| T.
        if np.pi * abs(step) * x.size / rate < 1e-9:
            return hz
    return None


def sine_fit(x, f, rate):
    if not f["tone"]:
        return None
    hz = fit4(x, f["fundamental_hz"], rate)
    if hz is None:
        return None
    amplitude, phase, offset, rms = fit3(x, hz, rate)
    signal = amplitude ** 2 / 2
    if not rms > 0 or not signal > 0:
        return None
    sinad = 10 * math.log10(signal / rms ** 2)
    n = x.size
    return {"amplitude_dbfs": 20 * math.log10(amplitude), "frequency_hz": hz,
            "phase_deg": wrap_degrees(math.degrees(phase)), "offset_codes": offset * CODES,
            "residual_rms_codes": rms * CODES, "sinad_db": sinad,
            # IEEE 1241: log2(full-scale range / (rms sqrt 12)), the range -1..1.
            "enob_bits": math.log2(2 / (rms * math.sqrt(12))),
            "enob_sinad_bits": (sinad - 10 * math.log10(1.5)) / (20 * math.log10(2)),
            # The Cramer-Rao bound on a sine's frequency in white noise.
            "frequency_sigma_hz": rate / (2 * np.pi) * math.sqrt(24 * rms ** 2 / (signal * 2 * n * (n * n - 1)))}


def wrap_degrees(d):
    d = math.fmod(d, 360)
    return d - 360 if d > 180 else d + 360 if d <= -180 else d


def matching(data, figures, rate, reference):
    fitted = [f["channel"] for f in figures if f.get("sine_fit")]
    if reference is None:
        reference = fitted[0] if fitted else None
    if reference is None or reference not in fitted:
        return None
    ref = figures[reference]["sine_fit"]
    hz = ref["frequency_hz"]
    bin_hz = rate / data.shape[0]
    same = [c for c in fitted if c == reference or abs(figures[c]["sine_fit"]["frequency_hz"] - hz)
            <= 1e-3 * bin_hz + 10 * math.hypot(ref["frequency_sigma_hz"],
                                          figures[c]["sine_fit"]["frequency_sigma_hz"])]
    a_ref, phi_ref, _, _ = fit3(data[:, reference], hz, rate)
    rows = []
    for c in sorted(same, key=lambda c: c != reference):
        a, phi, _, _ = fit3(data[:, c], hz, rate)
        phase = wrap_degrees(math.degrees(phi - phi_ref))
        rows.append({"channel": c, "gain_db": 20 * math.log10(a / a_ref), "phase_deg": phase,
                     "delay_ns": -phase / (360 * hz) * 1e9})
    return {"reference": reference, "frequency_hz": hz, "channels": rows}


def add_sine_fits(path, result, start, reference):
    rate = result["sample_rate_hz"]
    n = result["fft_size"] * result["averages"]
    data, _ = soundfile.read(path, frames=n, start=int(round(start * rate)), dtype="float64",
                             always_2d=True)
    figures = result["channels"]
    for f in figures:
        f["sine_fit"] = sine_fit(data[:, f["channel"]], f, rate)
    result["matching"] = matching(data, figures, rate, reference)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--fft-size", type=int, default=65536)
    parser.add_argument("--averages", type=int, default=1)
    parser.add_argument("--start", type=float, default=0.0)
    parser.add_argument("--window", default="bh7", choices=["bh7", "hann", "flattop"])
    parser.add_argument("--json")
    parser.add_argument("--sine-fit", action="store_true")
    parser.add_argument("--reference", type=int)
    args = parser.parse_args()
    began = time.perf_counter()
    result = analyse(args.file, args.fft_size, args.averages, args.start, args.window)
    if args.sine_fit:
        add_sine_fits(args.file, result, args.start, args.reference)
    elapsed = time.perf_counter() - began
    text = json.dumps(result, indent=1)
    if args.json:
        with open(args.json, "w") as out:
            out.write(text + "\n")
    else:
        print(text)
    print(f"peer analysis: {elapsed:.4f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
