#!/usr/bin/env bash
# Reads each hostile workbook through the harness as the page would (read_excel_file, and
# get_file_info for the .xls), with memory capped at 8 GiB and a time limit, and prints
# the time, the peak resident memory and the answer (the event and the start of its
# payload). Not part of the test run.
#   bench/hostile_reads.sh [BUILD_DIR]         HARNESS=path/to/another/varnetta-harness
#                                              LIMIT=seconds (120 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
harness=${HARNESS:-$build/bin/varnetta-harness}
limit=${LIMIT:-120}
work=$build/bench/hostile
"$build/bin/bench_make_hostile" "$work" >/dev/null
cp "$root/tests/fixtures/xls/far_apart.xls" "$work/"

run() {  # label, command line for the harness[, time limit]
  /usr/bin/python3 - "$harness" "${3:-$limit}" "$1" "$2" <<'PY'
import json, resource, subprocess, sys, time
harness, limit, label, line = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
def cap():
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
t0 = time.perf_counter()
try:
    p = subprocess.run([harness], input=(line + "\n").encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=limit, preexec_fn=cap)
    elapsed = time.perf_counter() - t0
    lines = p.stdout.decode(errors="replace").splitlines()
    # the event a read ends in, or the answer of a command that answers
    events = [l for l in lines if l.startswith('{"event"')] or [l for l in lines if l.startswith('{"id"')]
    if events:
        head = events[0][:150] + ("…" if len(events[0]) > 150 else "")
        answer = f"{len(events)} line(s): {head} ({len(events[0])} bytes)"
    else:
        answer = f"no event (exit {p.returncode}) {p.stderr.decode(errors='replace')[-120:].strip()}"
except subprocess.TimeoutExpired:
    elapsed = time.perf_counter() - t0
    answer = f"no answer within {limit:.0f} s"
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"{label:28s} {elapsed:8.2f} s {peak:9.0f} MiB  {answer}", flush=True)
PY
}

read_line() {
  printf '{"id":1,"cmd":"read_excel_file","args":{"path":"%s","sheet":"%s","sheetType":"序时账"}}' "$1" "$2"
}

for f in "$work"/*.xlsx; do run "$(basename "$f")" "$(read_line "$f" S)"; done
run far_apart.xls "$(read_line "$work/far_apart.xls" Sheet1)"
run zeros_1gb.xls "$(read_line "$work/zeros_1gb.xls" Sheet1)"
listing=$work/listing
rm -rf "$listing" && mkdir -p "$listing" && mv "$work/zeros_1gb.xls" "$listing/"
run "list: zeros_1gb.xls" "$(printf '{"id":1,"cmd":"get_file_info","args":{"folderPath":"%s"}}' "$listing")"
rm -f "$listing/zeros_1gb.xls"
mkfifo "$listing/pipe.xlsx" "$work/pipe.xlsx"
run "fifo named .xlsx" "$(read_line "$work/pipe.xlsx" S)" 10
rm -f "$work/pipe.xlsx" "$listing/pipe.xlsx"
