"""Compares two files of figures field by field: the same keys, the same strings, booleans and
nulls, and numbers within a relative 1e-9 (or 1e-12 apart, for figures that are zero up to
rounding): two programs' figures whose last digits part where their maths libraries do.
compareJson.py A B; JSON files, or CSV files (A.csv) cell by cell; exit status 1 with each field
that differs."""

import csv
import json
import math
import sys


def load(name):
    with open(name, encoding="utf-8", newline="") as f:
        if not name.endswith(".csv"):
            return json.load(f)
        # A cell that reads as a number is compared as one.
        def cell(text):
            try:
                return float(text)
            except ValueError:
                return text
        return [[cell(c) for c in row] for row in csv.reader(f)]

RELATIVE = 1e-9
ABSOLUTE = 1e-12


def differences(a, b, where="$"):
    if isinstance(a, dict) and isinstance(b, dict):
        if a.keys() != b.keys():
            yield f"{where}: keys {sorted(a.keys() ^ b.keys())} in one file only"
        for k in a.keys() & b.keys():
            yield from differences(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            yield f"{where}: {len(a)} items against {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            yield from differences(x, y, f"{where}[{i}]")
    elif (isinstance(a, (int, float)) and isinstance(b, (int, float))
          and not isinstance(a, bool) and not isinstance(b, bool)):
        if not (a == b or abs(a - b) <= max(RELATIVE * max(abs(a), abs(b)), ABSOLUTE)
                or (math.isnan(a) and math.isnan(b))):
            yield f"{where}: {a!r} against {b!r}"
    elif a != b or type(a) is not type(b):
        yield f"{where}: {a!r} against {b!r}"


def count(a):
    if isinstance(a, dict):
        return sum(count(v) for v in a.values())
    if isinstance(a, list):
        return sum(count(v) for v in a)
    return 1


if __name__ == "__main__":
    first = load(sys.argv[1])
    second = load(sys.argv[2])
    found = list(differences(first, second))
    for d in found:
        print(d)
    if found:
        sys.exit(1)
    print(f"{count(first)} fields alike")
