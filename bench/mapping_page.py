#!/usr/bin/python3
"""The journal mapping page on a large sheet in the real window (under its own Xvfb, driven
by WebKitWebDriver), each figure beside its floor measured in the same run:

- "设置对应关系" to the grid shown and usable (rows drawn, the page answering frames)
  beside the back end's read of the sheet (bench_read_event) and the data event's
  delivery (bench_app_event_delivery: emit to the rows in a page listener, same row count);
- the longest stall of the page while the grid is scrolled end to end (the longest gap
  between animation frames) beside the median gap between frames;
- "确定" to the cleaning command received by the back end (its answer reaching the page:
  the back end answers once it has taken the arguments) and to the message sent, beside
  the bare JSON.stringify of the same rows in the web view;
- the web process's peak memory (VmHWM of WebKitWebProcess) beside the same on the file
  list before the page was opened and the size of the rows' JSON text.

    bench/mapping_page.py [BUILD_DIR] [ROWS]      (ROWS default 500,000; 12 columns)
"""
import os
import re
import statistics
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from mapping_e2e import Program, open_file_list, seam  # noqa: E402
from option_e2e import choose_kind  # noqa: E402
from webdriver import WATCH_MESSAGES, children_of, process_name, program_pid, route, wait_for  # noqa: E402

STYLE = "余额以正负反应借贷方向"

# Keeps the rows the page parses (the largest JSON.parse of the document) and when the
# clicks on "设置对应关系" and "确定" happen, and when the cleaning command's answer comes back.
PROBE = r"""
if (window.__bench) return;
const b = window.__bench = { rows: null, parseMs: 0, clicks: {}, sentAt: null, answeredAt: null, sentBytes: 0,
                             cleaningId: null };
const parse = JSON.parse;
JSON.parse = function (text, reviver) {
  const t0 = performance.now();
  const value = parse.call(this, text, reviver);
  if (typeof text === 'string' && text.length > 1e6 && Array.isArray(value)) {
    b.rows = value;
    b.parseMs = performance.now() - t0;
  }
  return value;
};
document.addEventListener('click', (e) => {
  for (const name of ['map', 'confirm']) {
    if (e.target.closest && e.target.closest(`[data-test="${name}"]`)) b.clicks[name] = performance.now();
  }
}, true);
const v = window.__varnetta;
const answer = v.answer;
v.answer = function (id) {
  if (id === b.cleaningId) b.answeredAt = performance.now();
  return answer.apply(v, arguments);
};
"""

# Watches the cleaning command go out (in parts, a long message), put in right before "确定".
WRAP = WATCH_MESSAGES + r"""
const b = window.__bench;
b.webkit = window.webkit;
const handlers = b.handlers = window.webkit.messageHandlers;
return watchMessages(handlers, (parts, firstAt) => {
  const head = parts[0].slice(0, 200);
  if (!head.includes('"cleaning_chronological"')) return null;
  b.sentAt = firstAt;
  b.sentBytes = parts.reduce((n, p) => n + p.length, 0);
  b.cleaningId = Number(/"id":(\d+)/.exec(head)[1]);
  return () => (b.postedAt = performance.now());
});
"""

# Every frame from the click on "设置对应关系": the first frame with grid rows drawn and the
# page loaded.
WATCH_GRID = r"""
const b = window.__bench;
b.shownAt = null;
const tick = () => {
  const s = window.__varnettaMapping;
  if (s && !s.loading() && document.querySelector('.mapping-page .el-table-v2__row')) {
    b.shownAt = performance.now();
    return;
  }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

# Scrolls the grid from top to bottom and back in `steps` jumps, one per frame, and
# measures the gaps between frames.
SCROLL = r"""
const [steps, done] = arguments;
const w = document.querySelector('.mapping-page .el-table-v2__main .el-table-v2__body');
const end = w.scrollHeight - w.clientHeight;
const gaps = [];
let last = null, i = 0;
const frame = (now) => {
  if (last !== null) gaps.push(now - last);
  last = now;
  if (i > 2 * steps) {
    done({ gaps, end, rowsShown: document.querySelectorAll('.mapping-page .el-table-v2__row').length });
    return;
  }
  const f = i <= steps ? i / steps : 2 - i / steps;
  w.scrollTop = Math.round(f * end);
  i++;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

STRINGIFY = r"""
const rows = window.__bench.rows;
const out = [];
for (let i = 0; i < 3; i++) {
  const t0 = performance.now();
  const text = JSON.stringify(rows);
  out.push({ ms: performance.now() - t0, length: text.length });
}
return out;
"""


def web_process_hwm(driver):
    """VmHWM in MB of the WebKitWebProcess under the program."""
    todo, found = [program_pid(driver)], []
    while todo:
        pid = todo.pop()
        if process_name(pid) == "WebKitWebProces":  # comm is cut at 15 characters
            found.append(pid)
        todo.extend(children_of(pid))
    sizes = []
    for pid in found:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"VmHWM:\s+(\d+) kB", f.read())
            sizes.append(int(m.group(1)) / 1024 if m else 0)
    return max(sizes) if sizes else float("nan")


def read_floor(build, book):
    """The back end's read of the sheet, from the worker's start to its data event (s)."""
    out = subprocess.run([os.path.join(build, "bin", "bench_read_event"), book, "序时账", "1"], capture_output=True,
                         text=True, timeout=600).stdout
    m = re.search(r"worker start to data event\s+([0-9.]+) s", out)
    return float(m.group(1)) * 1000 if m else None


def event_delivery_floor(build, rows, env):
    binary = os.path.join(build, "bin", "bench_app_event_delivery")
    if not os.path.exists(binary):
        return None
    out = subprocess.run([binary, str(rows), "1"], env=env, capture_output=True, text=True, timeout=300).stdout
    m = re.search(r"emit -> rows in the listener (\d+) ms", out)
    return int(m.group(1)) if m else None


def measure(program, build, rows):
    session, driver = program.session, program.driver
    folder = os.path.join(program.root, "books")
    os.makedirs(folder)
    book = os.path.join(folder, "序时账.xlsx")
    subprocess.run(["/usr/bin/python3", os.path.join(root, "bench", "make_journal.py"), book, str(rows)], check=True)
    listed = open_file_list(session, STYLE, folder, 1)
    session.run(PROBE)
    choose_kind(session, listed[0]["row"], "序时账")
    time.sleep(1)
    hwm_list = web_process_hwm(driver)

    print("file list shown; opening the mapping page", file=sys.stderr)
    session.click(f'.option-page [data-row="{listed[0]["row"]}"] [data-test="map"]')
    session.run(WATCH_GRID)
    wait_for(lambda: session.run("return window.__bench.shownAt") is not None, 300,
             lambda: f"the grid (seam {seam(session)})")
    b = session.run("return { click: window.__bench.clicks.map, shown: window.__bench.shownAt, "
                    "parse: window.__bench.parseMs }")
    state = seam(session)

    print("grid shown; scrolling", file=sys.stderr)
    session.call("POST", "/timeouts", {"script": 600000})
    gaps = session.run_async(SCROLL, 200)["gaps"]

    print("scrolled; confirming", file=sys.stderr)
    if not session.run(WRAP):
        raise AssertionError("the page's messages cannot be watched")
    session.click('.mapping-page button[data-test="confirm"]')
    wait_for(lambda: session.run("return window.__bench.answeredAt") is not None, 600, "the cleaning command's answer")
    c = session.run("return { click: window.__bench.clicks.confirm, sent: window.__bench.sentAt, "
                    "posted: window.__bench.postedAt, answered: window.__bench.answeredAt, "
                    "bytes: window.__bench.sentBytes }")
    wait_for(lambda: route(session)[0] == "/option", 60, "the file list")
    hwm = web_process_hwm(driver)
    stringify = session.run(STRINGIFY)
    json_mb = stringify[0]["length"] / 1e6
    program.close_window()
    delivery = event_delivery_floor(build, rows, program.env)
    read = read_floor(build, book)
    known = lambda v: "?" if v is None else f"{v:.0f}"  # noqa: E731

    print(f"journal: {rows} rows x 12 columns ({state['rows']} grid rows); rows as JSON: {json_mb:.0f} M characters")
    print(f"设置对应关系 -> grid shown and usable: {b['shown'] - b['click']:.0f} ms "
          f"(floor: the back end's read to its data event {known(read)} ms + the data event's delivery "
          f"{known(delivery)} ms; of the page's time, JSON.parse of the rows {b['parse']:.0f} ms)")
    print(f"scrolling the grid end to end and back in {len(gaps)} frames: longest stall {max(gaps):.0f} ms "
          f"(floor: median frame gap {statistics.median(gaps):.0f} ms; gaps over 100 ms at frames "
          f"{[i for i, g in enumerate(gaps) if g > 100]} of {len(gaps)})")
    print(f"确定 -> cleaning command received by the back end: {c['answered'] - c['click']:.0f} ms "
          f"(message text made after {c['sent'] - c['click']:.0f} ms, {c['bytes'] / 1e6:.0f} M characters, "
          f"handed over after {c['posted'] - c['click']:.0f} ms; "
          f"floor: bare JSON.stringify of the rows {min(s['ms'] for s in stringify):.0f} ms)")
    print(f"web process peak memory (VmHWM): {hwm:.0f} MB "
          f"(floor: {hwm_list:.0f} MB on the file list before; the rows' JSON text is {json_mb:.0f} M characters)")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 500_000
    with Program(os.path.join(build, "bin")) as program:
        if not program.session:
            print("needs Xvfb")
            return 2
        measure(program, build, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
