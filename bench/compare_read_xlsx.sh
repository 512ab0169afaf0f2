#!/usr/bin/env bash
# Reads one generated journal workbook with our reader and with the peers, in one run, and
# prints the times side by side with peak memory; then the same for a 60,000-row .xls
# against xlrd. Each line is the best of RUNS runs (time and peak memory taken apart).
#   bench/compare_read_xlsx.sh [ROWS] [BUILD_DIR]      (RUNS=3 by default; SKIP_XLS=1)
# The floor is unzip -p of the sheet and shared-strings parts (decompression alone).
# BEFORE=path/to/an/older/bench_read_xlsx adds a line for it, for before/after tables.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-500000}
build=${2:-$root/build}
runs=${RUNS:-3}
work=$build/bench
mkdir -p "$work"
book=$work/journal_$rows.xlsx
[ -f "$book" ] || /usr/bin/python3 "$root/bench/make_journal.py" "$book" "$rows"

# Runs a command RUNS times and prints "<best seconds> <lowest peak KiB>" of it and its
# children (each run in a fresh process, so the peaks do not mix).
measure() {
  /usr/bin/python3 - "$runs" "$@" <<'PY'
import subprocess, sys
probe = r'''
import resource, subprocess, sys, time
t0 = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
'''
best_t, best_m = float("inf"), float("inf")
for _ in range(int(sys.argv[1])):
    out = subprocess.run([sys.executable, "-c", probe, *sys.argv[2:]], check=True, capture_output=True, text=True)
    t, m = out.stdout.split()
    best_t, best_m = min(best_t, float(t)), min(best_m, int(m))
print(f"{best_t:.3f} {best_m}")
PY
}

# openpyxl streaming over the rows and dropping them: its lowest possible memory.
openpyxl_walk='
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = 0
for row in book.worksheets[0].iter_rows(values_only=True):
    n += 1
'
# openpyxl keeping every row, as read_excel_sheet must: the fair comparison for memory.
openpyxl_keep='
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
rows = list(book.worksheets[0].iter_rows(values_only=True))
'
xlrd_keep='
import sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
sheet = book.sheet_by_name(sys.argv[2])
rows = [sheet.row_values(r) for r in range(sheet.nrows)]
'

printf '%-32s %10s %12s\n' reader seconds "peak MiB"
report() { printf '%-32s %10s %12s\n' "$1" "$2" "$(( $3 / 1024 ))"; }

if [ -n "${BEFORE:-}" ]; then
  read -r before before_mem < <(measure "$BEFORE" "$book" 序时账 1)
  report "before: read_excel_sheet + JSON" "$before" "$before_mem"
fi
read -r ours ours_mem < <(measure "$build/bin/bench_read_xlsx" "$book" 序时账 1)
report "read_excel_sheet (+ JSON)" "$ours" "$ours_mem"
echo "  inside: $("$build/bin/bench_read_xlsx" "$book" 序时账 "$runs")"
read -r floor floor_mem < <(measure unzip -p "$book" xl/worksheets/sheet1.xml xl/sharedStrings.xml)
report "unzip -p (floor)" "$floor" "$floor_mem"
read -r x2c x2c_mem < <(measure xlsx2csv "$book")
report "xlsx2csv" "$x2c" "$x2c_mem"
read -r opx opx_mem < <(measure /usr/bin/python3 -c "$openpyxl_walk" "$book")
report "openpyxl read_only, streaming" "$opx" "$opx_mem"
read -r opk opk_mem < <(measure /usr/bin/python3 -c "$openpyxl_keep" "$book")
report "openpyxl read_only, all rows" "$opk" "$opk_mem"

/usr/bin/python3 - "$ours" "$floor" "$opx" "$x2c" <<'PY'
import sys
ours, floor, opx, x2c = map(float, sys.argv[1:])
print(f"ours / unzip floor: {ours / floor:.2f}   openpyxl / ours: {opx / ours:.1f}   xlsx2csv / ours: {x2c / ours:.1f}")
PY

[ -n "${SKIP_XLS:-}" ] && exit 0
xls=$work/journal.xls
[ -f "$xls" ] || /usr/bin/python3 "$root/bench/make_journal_xls.py" "$xls"
echo
if [ -n "${BEFORE:-}" ]; then
  read -r before before_mem < <(measure "$BEFORE" "$xls" 序时账 1)
  report "before: .xls read + JSON" "$before" "$before_mem"
fi
read -r ours ours_mem < <(measure "$build/bin/bench_read_xlsx" "$xls" 序时账 1)
report ".xls read_excel_sheet (+ JSON)" "$ours" "$ours_mem"
echo "  inside: $("$build/bin/bench_read_xlsx" "$xls" 序时账 "$runs")"
read -r xl xl_mem < <(measure /usr/bin/python3 -c "$xlrd_keep" "$xls" 序时账)
report "xlrd, all rows" "$xl" "$xl_mem"
/usr/bin/python3 -c "import sys; print(f'xlrd / ours: {float(sys.argv[2]) / float(sys.argv[1]):.1f}')" "$ours" "$xl"
