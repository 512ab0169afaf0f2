#!/usr/bin/env bash
# Reads one generated journal workbook with our reader and with the peers, in one run, and
# prints the times side by side with peak memory.
#   bench/compare_read_xlsx.sh [ROWS] [BUILD_DIR]
# The floor is unzip -p of the sheet and shared-strings parts (decompression alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-500000}
build=${2:-$root/build}
work=$build/bench
mkdir -p "$work"
book=$work/journal_$rows.xlsx
[ -f "$book" ] || /usr/bin/python3 "$root/bench/make_journal.py" "$book" "$rows"

# Runs a command and prints "<seconds> <peak KiB>" of it and its children.
measure() {
  /usr/bin/python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
t0 = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
t = time.perf_counter() - t0
print(f"{t:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
EOF
}

openpyxl_walk='
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = 0
for row in book.worksheets[0].iter_rows(values_only=True):
    n += 1
'

printf '%-28s %10s %12s\n' reader seconds "peak MiB"
report() { printf '%-28s %10s %12s\n' "$1" "$2" "$(( $3 / 1024 ))"; }

read -r ours ours_mem < <(measure "$build/bin/bench_read_xlsx" "$book" 序时账 1)
report "read_excel_sheet (+ JSON)" "$ours" "$ours_mem"
echo "  inside: $("$build/bin/bench_read_xlsx" "$book" 序时账 1)"
read -r floor floor_mem < <(measure unzip -p "$book" xl/worksheets/sheet1.xml xl/sharedStrings.xml)
report "unzip -p (floor)" "$floor" "$floor_mem"
read -r x2c x2c_mem < <(measure xlsx2csv "$book")
report "xlsx2csv" "$x2c" "$x2c_mem"
read -r opx opx_mem < <(measure /usr/bin/python3 -c "$openpyxl_walk" "$book")
report "openpyxl read_only" "$opx" "$opx_mem"

/usr/bin/python3 - "$ours" "$floor" "$opx" "$x2c" <<'EOF'
import sys
ours, floor, opx, x2c = map(float, sys.argv[1:])
print(f"ours / unzip floor: {ours / floor:.2f}   openpyxl / ours: {opx / ours:.1f}   xlsx2csv / ours: {x2c / ours:.1f}")
EOF
