#!/usr/bin/env bash
# Stage: stage scripts run alone, test presets need a build, the links and presets of README and docs/ hold
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test

# A stage is started by hand as often as by scripts/test.sh: from any folder, in a fresh shell,
# without the variables test.sh exports. The other scripts are started by hand too.
failed=0
for stage in scripts/*.sh scripts/stages/*.sh; do
  problems=()
  mode="$(git ls-files -s -- "$stage" | cut -d' ' -f1)"
  [ "$mode" = 100755 ] || problems+=("not executable in git (git update-index --chmod=+x $stage)")
  [ "$(head -n 1 "$stage")" = '#!/usr/bin/env bash' ] || problems+=("first line is not #!/usr/bin/env bash")
  bash -n "$stage" || problems+=("bash -n finds a syntax error")
  if [[ "$stage" == scripts/stages/* ]]; then
    grep -q '^# Stage: ' "$stage" || problems+=("no '# Stage: ' line (scripts/test.sh prints it)")
    grep -q 'dirname "$0"' "$stage" || problems+=("does not change to the repository root")
  fi
  for var in $(grep -oE '\$\{?ADCBOARD_[A-Z0-9_]+' "$stage" | sed 's/^\${\{0,1\}//' | sort -u); do
    grep -qE "\\\$\{$var:[-=]" "$stage" || problems+=("uses \$$var without a default (\${$var:-...})")
  done
  for problem in "${problems[@]}"; do
    echo "$stage: $problem" >&2
    failed=1
  done
done
[ "$failed" -eq 0 ] || exit 1
echo "scripts: $(ls scripts/*.sh scripts/stages/*.sh | wc -l), each runnable on its own"

# `ctest --preset X` before `cmake --build --preset X` must fail, not report success with no
# test run: the presets are tried in a folder where nothing was ever configured.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp CMakePresets.json "$scratch/"
presets="$(cd "$scratch" && ctest --list-presets | sed -n 's/^ *"\([^"]*\)".*/\1/p')"
[ -n "$presets" ] || { echo "ctest --list-presets lists no test preset" >&2; exit 1; }
for preset in $presets; do
  if (cd "$scratch" && ctest --preset "$preset" >"$scratch/out.txt" 2>&1); then
    cat "$scratch/out.txt"
    echo "ctest --preset $preset passes on a tree that was never built: set" \
         '"execution": {"noTestsAction": "error"} in its test preset' >&2
    exit 1
  fi
done
echo "test presets: $(echo $presets) fail on an unbuilt tree"

# Links in the README and in docs/ lead to a file that exists and, with #anchor, to one of its
# headings, named as GitHub names them; test presets come with their configure and build steps.
/usr/bin/python3 - README.md docs/*.md <<'PY'
import os
import re
import sys

def anchors(path):
    text = open(path, encoding="utf-8").read()
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", prose, flags=re.M)}

problems = []
count = 0
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        count += 1
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(linked):
            problems.append(f"{path}: link to {target}: no file {linked}")
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            problems.append(f"{path}: link to {target}, which no heading of {linked} makes")
    # A test preset shown without its configure and build steps finds no tests on a fresh clone.
    for line in text.splitlines():
        for preset in re.findall(r"ctest --preset ([\w-]+)", line):
            if not re.search(rf"cmake --preset {preset} .*cmake --build --preset {preset} .*"
                             rf"ctest --preset {preset}", line):
                problems.append(f"{path}: shows a test preset without configuring and building "
                                f"it first (cmake --preset X && cmake --build --preset X && "
                                f"ctest --preset X): {line.strip()}")
for problem in problems:
    print(problem, file=sys.stderr)
if problems:
    sys.exit(1)
print(f"README.md and docs/: {count} links in {len(sys.argv) - 1} files, each to a file and a "
      "heading that exist; every test preset shown with its configure and build steps")
PY
