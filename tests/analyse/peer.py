#!/usr/bin/python3
"""The analyser's figures computed independently with numpy/scipy, as a peer to check it.

    peer.py FILE.wav [--fft-size N] [--averages K] [--start SECONDS] [--window bh7|hann|flattop]
                     [--band LO:HI] [--full-scale VOLTS|CH:VOLTS,...] [--json OUT]
                     [--transfer [--reference CH] [--transfer-segment N]
                     [--transfer-window rect|hann|bh7|flattop]] [--every SECONDS [--reference CH]] [--sine-fit]

Reads the recording with soundfile (libsndfile) and its sidecar FILE.wav.json for the exact
sample rate; windows, transforms (scipy.fft) and integrates the spectrum the way the analyser's
README describes; prints the figures as JSON (per channel, the same keys as adcboard-analyse's
--json) and, on stderr, the seconds the analysis took from opening the file. With --sine-fit,
each channel's "sine_fit" and the top-level "matching" too.
"""
import argparse
import functools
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


# IEC 61672's A-weighting as an analog filter: four zeros at the origin, poles at these
# frequencies (two each at the lowest and the highest).
A_POLES_HZ = [20.598997, 20.598997, 107.65265, 737.86223, 12194.217, 12194.217]


def a_weighting_power(hz):
    """|A(f)|^2 at each frequency, from the filter's zeros and poles, 1 at 1 kHz."""
    poles = [-2 * np.pi * p for p in A_POLES_HZ]
    _, h = scipy.signal.freqs_zpk([0, 0, 0, 0], poles, 1.0,
                                  worN=2 * np.pi * np.append(np.asarray(hz, float), 1000.0))
    power = np.abs(h) ** 2
    return power[:-1] / power[-1]


@functools.lru_cache(maxsize=4)
def bin_weights(bins, bin_hz):
    """|A(f)|^2 at every bin's frequency: one spectrum's worth, shared by its channels."""
    return a_weighting_power(np.arange(bins) * bin_hz)


def noise_figures(f, x, spectrum, owner, bin_hz, band, volts, rate):
    """The noise block, the A-weighted figures and the dynamic range, from the definitions."""
    lo, hi = band
    freqs = np.arange(spectrum.size) * bin_hz
    inside = (freqs >= lo - 1e-9 * bin_hz) & (freqs <= hi + 1e-9 * bin_hz)
    noise_bins = inside & (owner == 0)
    width_bins = (hi - lo) / bin_hz
    mean = float(spectrum[noise_bins].mean()) if noise_bins.any() else 0.0
    noise = mean * width_bins
    # The bins of DC, the tone and its harmonics count at the band's mean noise.
    filled = np.where(owner == 0, spectrum, mean)[inside]
    weighted = float(np.sum(bin_weights(spectrum.size, bin_hz)[inside] * filled)) * width_bins / \
        np.count_nonzero(inside) if noise_bins.any() else 0.0
    block = {"band_hz": [lo, hi], "full_scale_volts": volts}
    density = noise / (hi - lo)
    rms = math.sqrt(noise) if noise > 0 else None
    block["rms_uv"] = rms * volts * 1e6 if rms and volts else None
    block["density_nv_per_rthz"] = math.sqrt(density) * volts * 1e9 if rms and volts else None
    block["density_dbfs_per_hz"] = dbfs(density) if rms else None
    block["effective_bits"] = math.log2(2 / rms) if rms else None
    spread = float(np.ptp(x)) if f["idle"] and not f["tone"] else 0.0
    block["peak_to_peak_uv"] = spread * volts * 1e6 if spread > 0 and volts else None
    block["peak_to_peak_samples"] = x.size if spread > 0 else None
    block["noise_free_bits"] = math.log2(2 / spread) if spread > 0 else None
    f["noise"] = block
    f["noise_a_dbfs"] = dbfs(weighted)
    f["snr_a_db"] = ratio_db(f["_power"], weighted) if f["tone"] else None
    f["dynamic_range_a_db"] = None
    f["dynamic_range_method"] = None
    level = f.get("fundamental_dbfs")
    if f["tone"] and f.get("thdn_db") is not None and -70 <= level <= -50:
        f["dynamic_range_method"] = "aes17"
        f["dynamic_range_db"] = -f["thdn_db"] - level
        harmonics = sum(float(a_weighting_power([hz])[0]) * f["_power"] * 10 ** (dbc / 10)
                        for hz, dbc in f["_harmonics"] if lo <= hz <= hi)
        f["dynamic_range_a_db"] = -ratio_db(weighted + harmonics, f["_power"]) - level
    elif f["idle"] and f["dynamic_range_db"] is not None:
        f["dynamic_range_method"] = "idle_noise"
        f["dynamic_range_a_db"] = -f["noise_a_dbfs"]


def channel_figures(ch, x, spectrum, dc, n, rate, enbw, width, band=None, volts=None):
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
    # A tone near DC, or whose main lobe meets its image above half the rate: not measured.
    near_dc = tone and (centre < width + 0.5 or centre > half - width)
    if near_dc:
        tone = False
    elif not tone:
        owner[owner != 10] = 0
        density = per_bin(owner)
    noise = density * half
    freqs = np.arange(half + 1) * bin_hz
    if band is not None:
        in_band = (owner == 0) & (freqs >= band[0] - 1e-9 * bin_hz) & \
            (freqs <= band[1] + 1e-9 * bin_hz)
        noise = float(spectrum[in_band].mean()) * (band[1] - band[0]) / bin_hz \
            if in_band.any() else 0.0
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
    f["_power"] = 0.0
    f["_harmonics"] = []
    whole = (0.0, rate / 2)
    if not tone:
        noise_figures(f, x, spectrum, owner, bin_hz, band or whole, volts, rate)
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
            f["_harmonics"].append((harmonic_hz[h], 10 * math.log10(p / fundamental)))
    harmonics = sum(measured)
    lo, hi = band or whole
    harmonics_in_band = sum(p for (hz, _), p in zip(f["_harmonics"], measured) if lo <= hz <= hi)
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
    f["thdn_db"] = ratio_db(noise + (harmonics if band is None else harmonics_in_band), fundamental)
    f["sinad_db"] = -f["thdn_db"]
    f["sfdr_db"] = ratio_db(fundamental, spur)
    f["enob_bits"] = (f["sinad_db"] - f["fundamental_dbfs"] - 10 * math.log10(1.5)) / \
        (20 * math.log10(2))
    f["_bin"] = peak
    f["_power"] = fundamental
    noise_figures(f, x, spectrum, owner, bin_hz, band or whole, volts, rate)
    return f


def fold(bins, n):
    """Frequencies in bins as the sampled spectrum shows them: folded into 0 .. n/2."""
    at = np.mod(np.abs(bins), n)
    return np.where(at > n / 2, n - at, at)


# Intermodulation: two tones as IEC 60268-3's two-tone tests read them (docs/measurements.md).
IMD_WITHIN_DB = 40.0
SMPTE_RATIO, SMPTE_DB = 8.0, (6.0, 18.0)
CCIF_DB, CCIF_SPACING = 3.0, 0.25
# (i, j) of i f1 + j f2, and the order; the tests' products, in the order they take their bins.
PRODUCTS = [((-1, 1), 2), ((1, 1), 2), ((-2, 1), 3), ((2, 1), 3), ((-1, 2), 3)]
SMPTE_PRODUCTS = [(0, "f2-f1"), (1, "f2+f1"), (2, "f2-2f1"), (3, "f2+2f1")]
CCIF_PRODUCTS = [(0, "f2-f1"), (2, "2f1-f2"), (4, "2f2-f1")]


def intermodulation(f, spectrum, n, rate, width, x=None, band=None, volts=None):
    """A second tone beside the fundamental: the products of its shape, or its level alone.
    Changes the channel's figures as the analyser does when the pair is a test's."""
    if not f["tone"]:
        return None
    half = n // 2
    bin_hz = rate / n
    c1 = f["fundamental_hz"] / bin_hz
    p1 = f["_bin"]
    k = np.arange(half + 1)
    harmonics = np.rint(fold(np.arange(2, MAX_HARMONIC + 1) * c1, n)).astype(int)
    # Candidates: clear of DC's lobe, of the fundamental's lobe by a lobe, of harmonics 2..7
    # (SMPTE's f2 may lie on the 8th).
    near_harmonic = np.abs(k[:, None] - harmonics[None, :6]).min(axis=1) <= width
    candidates = np.flatnonzero((k > width) & (np.abs(k - p1) > 2 * width) & ~near_harmonic)
    if candidates.size == 0:
        return None
    p2 = int(candidates[np.argmax(spectrum[candidates])])
    if not spectrum[p2] > 0:
        return None
    around = lobe(p2, width, half)
    c2 = float(np.average(around, weights=spectrum[around]))

    def raw(b):
        return float(spectrum[lobe(int(b), width, half)].sum())

    # On the 8th to 200th harmonic and no stronger than each lower one of 2..9: a harmonic.
    multiples = np.arange(8, 201)
    on = np.flatnonzero(np.abs(fold(multiples * c1, n) - c2) <= width)
    if on.size:
        lower = harmonics[:min(int(multiples[on[0]]), MAX_HARMONIC + 1) - 2]
        if max(raw(b) for b in lower) >= raw(p2):
            return None
    lo, hi = sorted([c1, c2])
    lo_bin, hi_bin = (p1, p2) if c1 < c2 else (p2, p1)
    # Labels: 0 noise, 1 DC, 2 and 3 the tones, 4.. the products, -1 every other i f1 + j f2
    # up to the 9th order. Each takes only the bins still free.
    label = np.zeros(half + 1, dtype=np.int16)
    label[0] = 1
    whole = {}

    def take(centre, who):
        bins = lobe(int(np.rint(centre)), width, half)
        free = label[bins] == 0
        label[bins[free]] = who
        return bool(free.all())

    take(lo_bin, 2)
    take(hi_bin, 3)
    at = [float(fold(i * lo + j * hi, n)) for (i, j), _ in PRODUCTS]
    for m, centre in enumerate(at):
        whole[m] = take(centre, 4 + m)
    for i in range(-9, 10):
        for j in range(0, 10 - abs(i)):
            if j > 0 or i > 0:
                take(fold(i * lo + j * hi, n), -1)
    density = float(spectrum[label == 0].mean())

    def component(who):
        inside = label == who
        return float(spectrum[inside].sum()) - density * int(inside.sum()), \
            density * int(inside.sum())

    (p_lo, noise_lo), (p_hi, noise_hi) = component(2), component(3)
    second, second_noise, first = (p_hi, noise_hi, p_lo) if c1 < c2 else (p_lo, noise_lo, p_hi)
    if not (second > TONE_OVER_LOBE_NOISE * second_noise and
            second >= first * 10 ** (-IMD_WITHIN_DB / 10)):
        return None
    out = {"kind": None, "f1_hz": lo * bin_hz, "f2_hz": hi * bin_hz, "f1_dbfs": dbfs(p_lo),
           "f2_dbfs": dbfs(p_hi)}
    apart = out["f1_dbfs"] - out["f2_dbfs"]
    if abs(apart) <= CCIF_DB and hi - lo <= CCIF_SPACING * lo:
        out["kind"] = "ccif"
    elif hi >= SMPTE_RATIO * lo and SMPTE_DB[0] <= apart <= SMPTE_DB[1]:
        out["kind"] = "smpte"
    else:
        return out
    # Amplitudes: a sine of mean square P has amplitude sqrt(2 P).
    amp_lo, amp_hi = math.sqrt(2 * p_lo), math.sqrt(2 * p_hi)
    reference = amp_hi if out["kind"] == "smpte" else amp_lo + amp_hi
    products = []
    for m, name in (SMPTE_PRODUCTS if out["kind"] == "smpte" else CCIF_PRODUCTS):
        p = {"order": PRODUCTS[m][1], "label": name, "hz": at[m] * bin_hz, "dbfs": None,
             "db": None, "below_noise": False, "bound_db": None, "_amp": 0.0, "_bound": 0.0}
        if whole[m]:
            power, noise = component(4 + m)
            bound = TONE_OVER_LOBE_NOISE * noise
            if power > bound and power > 0:
                p["_amp"] = math.sqrt(2 * power)
                p["dbfs"] = dbfs(power)
                p["db"] = 20 * math.log10(p["_amp"] / reference)
            elif bound > 0:
                p["_bound"] = math.sqrt(2 * bound)
                p["below_noise"] = True
                p["bound_db"] = 20 * math.log10(p["_bound"] / reference)
        products.append(p)

    def order_figure(order):
        amps = sum(p["_amp"] for p in products if p["order"] == order)
        bounds = sum(p["_bound"] for p in products if p["order"] == order)
        if amps > 0:
            return amps / reference, False
        return (bounds / reference, True) if bounds > 0 else (None, False)

    prefix = "md" if out["kind"] == "smpte" else "dfd"
    figures = {}
    for order in (2, 3):
        ratio, is_bound = order_figure(order)
        figures[order] = (ratio, is_bound)
        out[f"{prefix}{order}_db"] = 20 * math.log10(ratio) if ratio else None
        out[f"{prefix}{order}_is_bound"] = is_bound
    if out["kind"] == "smpte":
        measured = [r for r, b in figures.values() if r and not b]
        bounds = [r for r, b in figures.values() if r and b]
        use = measured or bounds
        out["md_total_db"] = 10 * math.log10(sum(r * r for r in use)) if use else None
        out["md_total_is_bound"] = not measured and bool(bounds)
    for p in products:
        p.pop("_amp")
        p.pop("_bound")
    out["products"] = products
    # The single-tone figures would read f2 as a spur; the noise leaves out tones and products.
    for key in ("snr_db", "thd_db", "thdn_db", "sinad_db", "sfdr_db", "enob_bits", "snr_a_db"):
        f[key] = None
    f["thd_is_bound"] = False
    # The noise figures take the same noise bins (the band's share, the A-weighting).
    noise_figures(f, x, spectrum, np.where(label == 0, 0, 1), bin_hz, band or (0.0, rate / 2),
                  volts, rate)
    f["snr_a_db"] = None
    noise = density * half
    if band:
        freqs = np.arange(half + 1) * bin_hz
        in_band = (label == 0) & (freqs >= band[0] - 1e-9 * bin_hz) & \
            (freqs <= band[1] + 1e-9 * bin_hz)
        noise = float(spectrum[in_band].mean()) * (band[1] - band[0]) / bin_hz \
            if in_band.any() else 0.0
    f["noise_dbfs"] = dbfs(noise)
    f["noise_floor_dbfs_per_bin"] = dbfs(density)
    f["noise_rms_codes"] = math.sqrt(noise) * CODES if noise > 0 else None
    f["_density"] = density
    # Its own components, not crosstalk: both tones and the products that stand out.
    f["_harmonic_bins"] = [lo_bin, hi_bin] + [int(np.rint(at[m])) for (m, _), p in zip(
        SMPTE_PRODUCTS if out["kind"] == "smpte" else CCIF_PRODUCTS, products) if p["dbfs"]]
    return out


def analyse(path, n, records, start, kind, band=None, full_scale=None):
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
    full_scale = full_scale or {}
    figures = [channel_figures(c, data[:, c], spectra[c], float(offsets[c].mean()), n, rate,
                               enbw, width, band, full_scale.get(c, full_scale.get("*")))
               for c in range(data.shape[1])]
    for c, f in enumerate(figures):
        f["imd"] = intermodulation(f, spectra[c], n, rate, width, data[:, c], band,
                                   full_scale.get(c, full_scale.get("*")))
    return {"sample_rate_hz": rate, "fft_size": n, "averages": records, "window": kind,
            "band_hz": list(band) if band else None,
            "channels": figures, "crosstalk_db": crosstalk(figures, spectra, width), "_data": data}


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
        for key in ("_bin", "_power", "_density", "_harmonic_bins", "_harmonics"):
            f.pop(key, None)
    return matrix


def transfer(data, rate, reference, segment, kind):
    """The transfer function from the reference to every other channel: Welch's cross-spectra
    (scipy.signal.csd, welch, coherence) over segments overlapping by half, H1 = Sxy / Sxx."""
    if data.shape[1] < 2 or data.shape[0] < segment:
        return {"reference": reference, "segment_size": segment, "channels": []}
    win = "boxcar" if kind == "rect" else window(kind, segment)[0]
    common = {"fs": rate, "window": win, "nperseg": segment, "noverlap": segment // 2,
              "detrend": "constant"}
    x = data[:, reference]
    f, sxx = scipy.signal.welch(x, **common)
    inner = slice(1, segment // 2)  # neither DC nor the bin at half the rate
    channels = []
    for c in range(data.shape[1]):
        if c == reference:
            continue
        y = data[:, c]
        _, sxy = scipy.signal.csd(x, y, **common)
        _, syy = scipy.signal.welch(y, **common)
        with np.errstate(invalid="ignore", divide="ignore"):  # an empty bin: 0 / 0
            _, coh = scipy.signal.coherence(x, y, **common)
        # A bin below 1e-20 of a channel's whole power holds only rounding: no figure.
        held = (sxx[inner] > 1e-20 * sxx[inner].sum()) & (syy[inner] > 1e-20 * syy[inner].sum())
        h = sxy[inner] / np.where(held, sxx[inner], 1.0)
        gain = np.where(held & (h != 0), 20 * np.log10(np.abs(h) + (h == 0)), np.nan)
        phase = np.angle(h, deg=True)
        phase = np.where(phase <= -180, phase + 360, phase)
        coh = np.where(held, np.minimum(coh[inner], 1.0), np.nan)
        trusted = held & (coh > 0.99)
        entry = {"channel": c, "frequency_hz": f[inner].tolist(),
                 "gain_db": [None if np.isnan(v) else float(v) for v in gain],
                 "phase_deg": [float(v) if t else None for v, t in zip(phase, held & (h != 0))],
                 "coherence": [None if np.isnan(v) else float(v) for v in coh],
                 "coherent_bins": int(trusted.sum()), "gain_db_mean": None, "delay_ns": None}
        if trusted.any():
            entry["gain_db_mean"] = float(np.mean(gain[trusted]))
        if trusted.sum() >= 2:
            slope = np.polyfit(f[inner][trusted], np.unwrap(np.angle(h[trusted])), 1)[0]
            entry["delay_ns"] = float(-slope / (2 * np.pi) * 1e9)
        channels.append(entry)
    return {"reference": reference, "segment_size": segment, "channels": channels}


def series(path, seconds, n, kind, reference, single):
    """--every: the file in blocks of SECONDS from its start, each block's first records of n
    analysed as one analysis of them would be; blocks that hold a gap the sidecar lists, a
    sample that is not finite, or the file's end, left out."""
    info = soundfile.info(path)
    frames = info.frames
    rate = single["sample_rate_hz"]
    try:
        with open(path + ".json") as f:
            losses = json.load(f).get("losses") or []
    except (OSError, ValueError):
        losses = []

    def begin(k):
        return math.floor(k * seconds * rate + 0.5)

    count = 0
    while begin(count + 1) <= frames:
        count += 1
    starts = np.array([begin(k) for k in range(count + 1)])
    records = int(np.min(np.diff(starts))) // n
    # Samples no block may hold, as closed ranges; an exact gap lies between s - 1 and s.
    kept_out, between = [], []
    for loss in losses:
        first = loss["sampleIndex"]
        last = max(first, loss.get("sampleIndexLast", first), *loss.get("uncertainFrames", [first]))
        first = min(first, *loss.get("uncertainFrames", [first]))
        if last > first:
            kept_out.append((first, last, f"somewhere in samples {first} to {last}"))
        elif 0 < first < frames:
            between.append(first)
    data_all = soundfile.read(path, dtype="float64", always_2d=True)[0]
    bad = np.flatnonzero(~np.all(np.abs(data_all) <= 1e6, axis=1))
    w, width = window(kind, n)
    enbw = n * np.sum(w * w) / np.sum(w) ** 2
    blocks, skipped = [], []
    for k in range(count):
        a, b = int(starts[k]), int(starts[k + 1])
        why = None
        if any(a < s < b for s in between) or any(f <= b - 1 and a <= l for f, l, _ in kept_out) \
                or np.any((bad >= a) & (bad < b)):
            why = "gap"
        if why:
            skipped.append({"start_s": a / rate, "first_sample": a})
            continue
        x = data_all[a:a + records * n].T
        r = x.reshape(x.shape[0], records, n)
        offsets = (r * w).sum(axis=-1) / w.sum()
        spectra = np.abs(scipy.fft.rfft((r - offsets[..., None]) * w, axis=-1)) ** 2
        spectra[..., 1:n // 2] *= 2
        spectra = spectra.mean(axis=1) / (n * np.sum(w * w))
        figures = [channel_figures(c, x[c], spectra[c], float(offsets[c].mean()), n, rate,
                                   enbw, width) for c in range(x.shape[0])]
        ref = figures[reference] if reference is not None and figures[reference]["tone"] else None
        t = np.arange(records * n)
        phases = {}
        if ref is not None:
            wt = 2 * np.pi * ref["fundamental_hz"] / rate * t
            design = np.column_stack([np.cos(wt), np.sin(wt), np.ones_like(wt)])
            coef = np.linalg.lstsq(design, x.T, rcond=None)[0]
            angle = np.degrees(np.arctan2(-coef[1], coef[0]))
            for f in figures:
                if f["tone"] and abs(f["_bin"] - ref["_bin"]) <= width:
                    d = (angle[f["channel"]] - angle[reference] + 180) % 360 - 180
                    phases[f["channel"]] = 180.0 if d == -180 else float(d)
        channels = []
        for f in figures:
            tone = f["tone"]
            channels.append({
                "channel": f["channel"], "tone": tone,
                "level_dbfs": f["fundamental_dbfs"] if tone else f["rms_dbfs"],
                "dc_dbfs": f["dc_dbfs"], "frequency_hz": f["fundamental_hz"],
                "snr_db": f["snr_db"], "thd_db": f["thd_db"], "thd_is_bound": f["thd_is_bound"],
                "phase_deg": phases.get(f["channel"])})
        blocks.append({"start_s": a / rate, "first_sample": a, "channels": channels})
    if starts[count] < frames:
        skipped.append({"start_s": starts[count] / rate, "first_sample": int(starts[count])})
    return {"block_seconds": seconds, "records_per_block": records, "reference": reference,
            "blocks": blocks, "skipped": skipped}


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
    parser.add_argument("--every", type=float)
    parser.add_argument("--band", help="LO:HI in Hz")
    parser.add_argument("--full-scale", help="VOLTS for every channel, or CH:VOLTS,...")
    parser.add_argument("--json")
    parser.add_argument("--transfer", action="store_true")
    parser.add_argument("--reference", type=int)
    parser.add_argument("--transfer-segment", type=int, default=4096)
    parser.add_argument("--transfer-window", default="rect",
                        choices=["rect", "hann", "bh7", "flattop"])
    parser.add_argument("--sine-fit", action="store_true")
    args = parser.parse_args()
    band = tuple(float(v) for v in args.band.split(":")) if args.band else None
    full_scale = {}
    for entry in (args.full_scale.split(",") if args.full_scale else []):
        channel, _, volts = entry.rpartition(":")
        full_scale[int(channel) if channel else "*"] = float(volts)
    began = time.perf_counter()
    result = analyse(args.file, args.fft_size, args.averages, args.start, args.window, band,
                     full_scale)
    if args.transfer:
        # The same samples as the figures; the reference by default the lowest channel with a
        # tone, or 0.
        data, rate = result.pop("_data"), result["sample_rate_hz"]
        tones = [c["channel"] for c in result["channels"] if c["tone"]]
        reference = args.reference if args.reference is not None else (tones + [0])[0]
        result["transfer"] = transfer(data, rate, reference, args.transfer_segment,
                                      args.transfer_window)
    result.pop("_data", None)
    if args.sine_fit:
        add_sine_fits(args.file, result, args.start, args.reference)
    if args.every:
        reference = args.reference
        if reference is None:
            reference = next((c["channel"] for c in result["channels"] if c["tone"]), None)
        result["series"] = series(args.file, args.every, args.fft_size, args.window, reference,
                                  result)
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
