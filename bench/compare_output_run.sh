#!/usr/bin/env bash
# A whole output run and python3-xlsxwriter writing the same cells, in one run, with the
# ratio between them.
#   bench/compare_output_run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$("$build/bin/bench_output_run")
echo "$out"
start=$(date +%s.%N)
peer=$(/usr/bin/python3 "$root/bench/output_xlsxwriter_peer.py" 570000 50000 300000 5000)
end=$(date +%s.%N)
echo "$peer"
/usr/bin/python3 - "$start" "$end" "$out" <<'PY'
import re, sys
peer = float(sys.argv[2]) - float(sys.argv[1])
m = re.search(r"incl\. 1 s pause\): ([0-9.]+) s", sys.argv[3])
print(f"python3-xlsxwriter: {peer:.2f} s")
if m:
    print(f"python3-xlsxwriter / ours (pause included): {peer / float(m.group(1)):.1f}")
PY
