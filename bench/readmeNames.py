"""Holds the benchmarks page (docs/benchmarks.md) to the benchmark names the programs print.

Every benchmark name the page writes in backticks (`family/arg:value/...`, with a capital
letter such as N or W standing for any number) must be one that a program lists, and every
name a program lists must be written on the page, so that a reader can find a figure by the
name bench.sh and the programs print.

usage: readmeNames.py PAGE.md PROGRAM... (docs/benchmarks.md)
"""
import re
import subprocess
import sys

readme_path, programs = sys.argv[1], sys.argv[2:]
with open(readme_path, encoding="utf-8") as f:
    readme = f.read()

written = sorted(set(re.findall(r"`([A-Za-z_]\w*/[^`\s]*:[^`\s]*)`", readme)))
patterns = {}
for name in written:
    parts = [re.escape(p) for p in re.split(r"(?<=:)[A-Z](?=/|$)", name)]
    patterns[name] = re.compile("[0-9]+".join(parts) + "$")

listed = []
for program in programs:
    out = subprocess.run([program, "--benchmark_list_tests"], check=True, capture_output=True,
                         text=True).stdout
    listed += [line for line in out.splitlines() if line]

problems = [f"{readme_path} names `{name}`, which no program lists" for name, pattern in patterns.items()
            if not any(pattern.match(n) for n in listed)]
problems += [f"{n} is not named in {readme_path} (write it, or a pattern with N for numbers)"
             for n in listed if not any(p.match(n) for p in patterns.values())]
if not listed:
    problems.append("the programs list no benchmark")
for problem in problems:
    print(problem, file=sys.stderr)
print(f"{len(written)} names in {readme_path}, {len(listed)} benchmarks listed")
sys.exit(1 if problems else 0)
