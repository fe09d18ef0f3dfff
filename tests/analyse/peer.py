#!/usr/bin/python3
"""The analyser's figures computed independently with numpy/scipy, as a peer to check it.

    peer.py FILE.wav [--fft-size N] [--averages K] [--start SECONDS] [--window bh7|hann|flattop]
                     [--json OUT]

Reads the recording with soundfile (libsndfile) and its sidecar FILE.wav.json for the exact
sample rate; windows, transforms (scipy.fft) and integrates the spectrum the way the analyser's
README describes; prints the figures as JSON (per channel, the same keys as adcboard-analyse's
--json) and, on stderr, the seconds the analysis took from opening the file.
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


def intermodulation(f, spectrum, n, rate, width):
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
    # Candidates: clear of DC's lobe, of the fundamental's lobe by a lobe, of harmonics 2..9.
    near_harmonic = np.abs(k[:, None] - harmonics[None, :]).min(axis=1) <= width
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

    # On the 10th to 200th harmonic and no stronger than harmonics 2..9: a harmonic.
    if np.any(np.abs(fold(np.arange(10, 201) * c1, n) - c2) <= width) and \
            max(raw(b) for b in harmonics) >= raw(p2):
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
    for key in ("snr_db", "thd_db", "thdn_db", "sinad_db", "sfdr_db", "enob_bits"):
        f[key] = None
    f["thd_is_bound"] = False
    noise = density * half
    f["noise_dbfs"] = dbfs(noise)
    f["noise_floor_dbfs_per_bin"] = dbfs(density)
    f["noise_rms_codes"] = math.sqrt(noise) * CODES if noise > 0 else None
    f["_density"] = density
    # Its own components, not crosstalk: both tones and the products that stand out.
    f["_harmonic_bins"] = [lo_bin, hi_bin] + [int(np.rint(at[m])) for (m, _), p in zip(
        SMPTE_PRODUCTS if out["kind"] == "smpte" else CCIF_PRODUCTS, products) if p["dbfs"]]
    return out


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
    for c, f in enumerate(figures):
        f["imd"] = intermodulation(f, spectra[c], n, rate, width)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--fft-size", type=int, default=65536)
    parser.add_argument("--averages", type=int, default=1)
    parser.add_argument("--start", type=float, default=0.0)
    parser.add_argument("--window", default="bh7", choices=["bh7", "hann", "flattop"])
    parser.add_argument("--json")
    args = parser.parse_args()
    began = time.perf_counter()
    result = analyse(args.file, args.fft_size, args.averages, args.start, args.window)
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
