#!/usr/bin/python3
"""adcboard-record-sim in real time with bytes lost at random (ADCBOARD_SIM=lose=...), each run
held to the truth of the file it wrote: a handful of short recordings at the default rate and the
top one, two at a time.

The ADC's test pattern tells which ADC frame every written frame is: channel 0 holds
0x02A5A5 * n (mod 2^24) and 0x02A5A5 is odd, so n comes back from it, and the other seven channels
must hold their own ramps at that n (a frame joined from two fails on some channel). The bench's
log (ADCBOARD_SIM_LOG) says which stream bytes the module lost. Every event must hold a real gap,
every gap that breaks the frames must be in an event, the events lie in the file in order, and
the sample count and the exit status agree with the file and the sidecar.

Environment: RECORD (adcboard-record-sim); ADCBOARD_CAMPAIGN_SEED (first seed, default 1) and
ADCBOARD_REALTIME_RUNS (default 4) for a longer campaign.
"""
import concurrent.futures
import json
import math
import os
import random
import re
import subprocess
import tempfile
import unittest

import numpy as np
import soundfile

RECORD = os.environ["RECORD"]
FIRST_SEED = int(os.environ.get("ADCBOARD_CAMPAIGN_SEED", "1"))
RUNS = int(os.environ.get("ADCBOARD_REALTIME_RUNS", "4"))
LOST = re.compile(r" (\d+) at stream byte (\d+) \(([^)]*)\)")
FRAME = 64
FRAME_RATE = {24414: 24414.0625, 195312: 195312.5}
SLOPE = 0x02A5A5
SLOPE_INVERSE = pow(SLOPE, -1, 1 << 24)


def draw(seed):
    """Rate, seconds and lose= runs of one recording."""
    rnd = random.Random(seed)
    rate = rnd.choice(sorted(FRAME_RATE))
    seconds = round(rnd.uniform(2, 3), 2)
    byte_rate = FRAME_RATE[rate] * FRAME
    length = seconds * byte_rate
    where = rnd.random()
    at = (0 if where < 0.1 else 0.5 * byte_rate * rnd.random() if where < 0.35
          else length - 0.3 * byte_rate * rnd.random() if where < 0.5 else length * rnd.random())
    losses = []
    for _ in range(rnd.choice([1, 1, 2, 3])):
        # One byte to 4000 frames, evenly on a log scale; half of them whole frames, half of them
        # at a frame edge.
        size = max(1, int(math.exp(rnd.random() * math.log(256000))))
        if rnd.random() < 0.5:
            size = max(FRAME, size // FRAME * FRAME)
        offset = int(max(0, at))
        if rnd.random() < 0.5:
            offset = offset // FRAME * FRAME
        if losses and offset <= sum(losses[-1]):
            offset = sum(losses[-1]) + 1
        losses.append((offset, size))
        at = offset + size + byte_rate * math.exp(math.log(0.01) + rnd.random() * math.log(200))
    return rate, seconds, losses


def record(seed):
    rate, seconds, losses = draw(seed)
    work = tempfile.mkdtemp(prefix="rtc-")
    words = ",".join(f"lose={o}:{c}" for o, c in losses)
    env = dict(os.environ, ADCBOARD_SIM=words, ADCBOARD_SIM_LOG=os.path.join(work, "sim.log"))
    done = subprocess.run([RECORD, "-q", "-o", "r.wav", "--rate", str(rate), "--seconds",
                           str(seconds)], cwd=work, env=env, capture_output=True, timeout=120)
    scenario = f"seed {seed}: {rate} Hz, {seconds} s, ADCBOARD_SIM={words}"
    return scenario, work, done


def module_losses(work):
    """(stream offset, bytes) of every run the module lost, once each."""
    with open(os.path.join(work, "sim.log"), encoding="utf-8") as log:
        line = [l for l in log if l.startswith("module: bytes lost:")][0]
    return sorted({(int(m.group(2)), int(m.group(1))) for m in LOST.finditer(line)})


def true_gaps(samples, lost):
    """(first, last, lost bytes, joined frames) of every place the file is not the ADC's stream
    in order; frames first..last-1 are not the ADC's, `last` is the ADC frame after the gap."""
    codes = (samples.astype(np.int64) >> 8) & 0xFFFFFF
    n = (codes[:, 0] * SLOPE_INVERSE) & 0xFFFFFF
    valid = np.ones(len(n), dtype=bool)
    for c in range(8):
        valid &= codes[:, c] == (((c + 1) * SLOPE * n + c * 0x1F0F0F) & 0xFFFFFF)
    # A short recording: no n wraps past 2^24. A frame joined from one frame's first byte and the
    # rest of another reads as the ramp 2^23 frames on (only the even channels' top bits
    # differ): no frame of a few seconds lies that far.
    valid &= n < (1 << 22)
    gaps = []
    frames = len(n)
    breaks = np.flatnonzero(~valid | (n != np.concatenate(([0], n[:-1] + 1))))
    k = 0
    for candidate in breaks:
        if candidate < k:
            continue
        k = int(candidate)
        # Every frame since the last gap is in order.
        expected = int(n[k - 1]) + 1 if k > 0 else 0
        if valid[k] and n[k] == expected:
            k += 1
            continue
        first = k
        while k < frames and not valid[k]:
            k += 1
        joined = k - first
        after = expected + joined
        last = frames - 1
        if k < frames:
            after, last = int(n[k]), k
        gaps.append([first, last, expected * FRAME, after * FRAME, 0, joined])
        k += 1
    for offset, count in lost:
        for g in gaps:
            if offset < g[3] and offset + count > g[2]:
                g[4] += count
                break
    return gaps


def check(scenario, work, done):
    """What is wrong with one run, as text; empty when nothing is."""
    why = []
    with open(os.path.join(work, "r.wav.json"), encoding="utf-8") as f:
        sidecar = json.load(f)
    samples, _ = soundfile.read(os.path.join(work, "r.wav"), dtype="int32", always_2d=True)
    frames = len(samples)
    gaps = true_gaps(samples, module_losses(work))
    events = sidecar["losses"]
    if sidecar["samplesWritten"] != frames:
        why.append(f"sidecar says {sidecar['samplesWritten']} samples, the file holds {frames}")
    if done.returncode != (3 if events else 0):
        why.append(f"exit status {done.returncode} with {len(events)} events")
    covered = set()
    previous = 0
    for i, e in enumerate(events):
        first = e["sampleIndex"]
        last = max(e["sampleIndexLast"], e.get("uncertainFrames", [0, 0])[1])
        if first > last or last >= frames:
            why.append(f"event {i} [{first}, {last}] is not inside the file's {frames} frames")
        if first < previous:
            why.append(f"event {i} at {first} comes after one at {previous}")
        previous = first
        held = [j for j, g in enumerate(gaps) if first <= g[1] and g[0] <= last]
        if not held:
            why.append(f"event {i} [{first}, {last}] ({e['cause']}) holds no gap")
        covered.update(held)
    for j, g in enumerate(gaps):
        if j not in covered and g[4] % FRAME != 0 and g[0] > 0:
            why.append(f"gap at frame {g[0]} ({g[4]} bytes lost) breaks the frames but is in "
                       "no event")
    if why:
        why.append(f"true gaps (first, last, stream bytes, lost, joined): {gaps}")
        why.append(f"events: {events}")
        why.append(done.stderr.decode(errors="replace"))
    return "\n  ".join([scenario] + why) if why else ""


class RealTimeCampaign(unittest.TestCase):
    def test_every_event_holds_a_real_gap_and_every_frame_break_is_reported(self):
        # Two at a time: the machine has two cores, and each run mostly waits on the module.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = list(pool.map(record, range(FIRST_SEED, FIRST_SEED + RUNS)))
        failures = [text for text in (check(*run) for run in runs) if text]
        print(f"real-time campaign: {RUNS} runs from seed {FIRST_SEED}, {len(failures)} failed")
        if failures:
            self.fail("\n\n".join(failures))


if __name__ == "__main__":
    unittest.main()
