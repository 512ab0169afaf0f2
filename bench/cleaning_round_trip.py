#!/usr/bin/python3
"""A journal cleaning from "确定" to its end event in the page, in the real window (own Xvfb,
WebKitWebDriver), beside the back end alone on the very same message:

- in the window: "确定" to the cleaning message handed to the host, to the host's answer
  (the arguments taken) and to the cleaning's end event reaching the page's bridge;
- "确定" to "生成前端数据" usable again on the file list (what the user sees of the end);
- the floor: the message the page sent, replayed as one line through varnetta-harness,
  from the start of the process to its answer and to its end event.

The watch on events is put in place before the click: the end event comes a few
seconds after it, usually before the file list has finished showing, so a watch put in
once the file list is shown finds nothing, however long it waits.

    bench/cleaning_round_trip.py [BUILD_DIR] [ROWS] [HEADER_KEY:TITLE]

ROWS default 500,000 (bench/make_journal.py, 12 columns); HEADER_KEY:TITLE picks a header
before "确定" (e.g. 1:会计月, so that the page appends fewer columns).
"""
import json
import os
import subprocess
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from mapping_e2e import Program, choose_header, open_file_list, output_usable, seam  # noqa: E402
from option_e2e import choose_kind  # noqa: E402
from webdriver import WATCH_MESSAGES, wait_for  # noqa: E402

STYLE = "余额以正负反应借贷方向"
ENDS = ("cleaned_chronological", "chronological_error")

# Keeps the cleaning message and when it goes, when its answer and every event come.
# The host objects' script wrappers lose added properties when they are collected, so
# they are kept alive with the record.
WATCH = WATCH_MESSAGES + r"""
const r = window.__round = { keep: [window.webkit, window.webkit.messageHandlers], events: [], text: null };
const handlers = window.webkit.messageHandlers;
const watching = watchMessages(handlers, (parts, firstAt) => {
  const head = parts[0].slice(0, 200);
  if (!head.includes('"cleaning_chronological"')) return null;
  r.text = parts.join('');
  r.id = Number(/"id":(\d+)/.exec(head)[1]);
  r.madeAt = firstAt;
  return () => (r.postedAt = performance.now());
});
const v = window.__varnetta, answer = v.answer, event = v.event;
v.answer = function (id) {
  if (id === r.id) r.answeredAt = performance.now();
  return answer.apply(v, arguments);
};
v.event = function (name, seq, value) {
  r.events.push({ name, seq, at: performance.now(), payload: value === undefined ? null : value });
  return event.apply(v, arguments);
};
document.addEventListener('click', (e) => {
  if (e.target.closest && e.target.closest('[data-test="confirm"]')) r.clickAt = performance.now();
}, true);
return watching;
"""


def end_event(session):
    events = session.run("return window.__round.events")
    return next((e for e in events if e["name"] in ENDS), None)


def message_text(session, path):
    """Writes the cleaning message the page sent to `path`, one line; returns its length."""
    n = session.run("return window.__round.text.length")
    step = 16_000_000
    with open(path, "w", encoding="utf-8") as f:
        for start in range(0, n, step):
            f.write(session.run("return window.__round.text.slice(arguments[0], arguments[1])", start, start + step))
        f.write("\n")
    return n


def harness_floor(build, line_file):
    """The harness on that message: (ms to the answer, ms to the end event, the end event's line)."""
    with open(line_file, "rb") as stdin:
        t0 = time.monotonic()
        proc = subprocess.Popen([os.path.join(build, "bin", "varnetta-harness")], stdin=stdin,
                                stdout=subprocess.PIPE, text=True)
        answered = ended = None
        end_line = ""
        for line in proc.stdout:
            now = (time.monotonic() - t0) * 1000
            if line.startswith('{"id":') and answered is None:
                answered = now
            if any(f'"event":"{name}"' in line for name in ENDS):
                ended, end_line = now, line.strip()
        proc.wait(timeout=600)
    return answered, ended, end_line


def measure(program, build, rows, header):
    session = program.session
    folder = os.path.join(program.root, "books")
    os.makedirs(folder)
    book = os.path.join(folder, "序时账.xlsx")
    subprocess.run(["/usr/bin/python3", os.path.join(root, "bench", "make_journal.py"), book, str(rows)], check=True)
    listed = open_file_list(session, STYLE, folder, 1)
    choose_kind(session, listed[0]["row"], "序时账")
    session.click(f'.option-page [data-row="{listed[0]["row"]}"] [data-test="map"]')
    wait_for(lambda: (seam(session) or {}).get("loading") is False, 300, "the mapping page to load")
    if header:
        key, title = header.split(":", 1)
        choose_header(session, int(key), title)

    if not session.run(WATCH):
        raise AssertionError("the page's messages cannot be watched")
    session.click('.mapping-page button[data-test="confirm"]')
    t0 = time.monotonic()
    wait_for(lambda: end_event(session), 300, "the cleaning's end event in the page")
    end = end_event(session)
    usable = None
    if end["name"] == ENDS[0]:
        wait_for(lambda: output_usable(session), 60, "生成前端数据 to be usable again")
        usable = (time.monotonic() - t0) * 1000  # polled: an upper bound
    r = session.run("const r = window.__round; return { click: r.clickAt, made: r.madeAt, posted: r.postedAt, "
                    "answered: r.answeredAt }")
    line_file = os.path.join(program.root, "cleaning.jsonl")
    length = message_text(session, line_file)
    program.close_window()
    h_answer, h_end, h_line = harness_floor(build, line_file)

    print(f"journal: {rows} rows x 12 columns; cleaning message {length / 1e6:.0f} M characters"
          f"{'; header ' + header if header else ''}")
    print(f"确定 -> {end['name']} in the page: {end['at'] - r['click']:.0f} ms "
          f"(message handed over after {r['posted'] - r['click']:.0f} ms, "
          f"answered after {r['answered'] - r['click']:.0f} ms)")
    if usable is not None:
        print(f"确定 -> 生成前端数据 usable again: under {usable:.0f} ms (polled from here)")
    else:
        print(f"  error: {end['payload']}")
    known = lambda v: "?" if v is None else f"{v:.0f}"  # noqa: E731
    print(f"floor: the same message through varnetta-harness: answer after {known(h_answer)} ms, "
          f"end event after {known(h_end)} ms ({h_line[:120]})")
    return end["name"] == ENDS[0]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 500_000
    header = sys.argv[3] if len(sys.argv) > 3 else None
    with Program(os.path.join(build, "bin")) as program:
        if not program.session:
            print("needs Xvfb")
            return 2
        return 0 if measure(program, build, rows, header) else 1


if __name__ == "__main__":
    sys.exit(main())
