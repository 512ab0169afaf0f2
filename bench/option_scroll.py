#!/usr/bin/python3
"""Scrolling the file list of a folder of workbooks in the real program (under Xvfb, driven
by WebKitWebDriver): the list is reached from the style and folder page as a user reaches it,
then scrolled to its end and back by wheel turns, one turn per animation frame. Prints the
frame times while scrolling (median, 95th percentile, longest) and the number of rows the
table has built at once.

    /usr/bin/python3 bench/option_scroll.py [BIN_DIR=build/bin] [WORKBOOKS=300] [RUNS=5]

A frame's time is the distance between two animation frames inside the page; a wheel turn of
120 pixels is three rows, so every frame builds rows that were not there before. Under Xvfb the
window is drawn in software: compare figures taken on the same machine at the same time.
"""
import os
import shutil
import statistics
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import fixtures_gen  # noqa: E402
from option_e2e import STYLE  # noqa: E402
from webdriver import Display, Driver, Session, end_run, free_port, isolated_env, temp_root, wait_for  # noqa: E402

# One pass down and back up; answers the frame times in milliseconds.
SCROLL = r"""
const done = arguments[arguments.length - 1];
const step = arguments[0];
const body = document.querySelector('.option-page .el-table-v2__main .el-table-v2__body');
const rows = body.firstElementChild;
const height = rows.firstElementChild.offsetHeight;
const frames = [];
let last = null, travelled = 0, direction = 1;
function tick(now) {
  if (last !== null) frames.push(now - last);
  last = now;
  rows.dispatchEvent(new WheelEvent('wheel', { deltaY: direction * step, bubbles: true, cancelable: true }));
  travelled += step;
  if (travelled >= height) { direction = -direction; travelled = 0; if (direction > 0) return done(frames); }
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""

BUILT = "return new Set([...document.querySelectorAll('.option-page [data-row]')].map((e) => e.dataset.row)).size"


def scroll_frames(binary, folder, runs, root, step):
    display = Display()
    if not display.name:
        raise SystemExit("no X display could be started (Xvfb)")
    driver = session = None
    frames, built = [], []
    try:
        env = isolated_env(display.name, root)
        env["VARNETTA_VERSION_URL"] = f"http://127.0.0.1:{free_port()}/version"
        driver = Driver(env)
        session = Session(driver, binary)
        session.set_rect(width=1280, height=800)
        query = urllib.parse.urlencode({"selectType": STYLE, "folderPath": folder})
        wait_for(lambda: session.run("return !!document.querySelector('.start-page')"), 15, "the start page")
        session.run("location.hash = arguments[0]", f"#/home?{query}")
        wait_for(lambda: session.run("return document.querySelector('input[data-test=\"folder\"]')?.value")
                 == folder, 15, "the style and folder page, filled in")
        session.click('button[data-test="confirm"]')
        wait_for(lambda: session.run("return !!document.querySelector('.option-page [data-row]')"), 120,
                 "the list to show")
        for i in range(runs + 1):  # the first pass warms the page's code
            times = session.run_async(SCROLL, step)
            if i:
                frames.extend(times)
                built.append(session.run(BUILT))
    finally:
        end_run(session, driver, display)
    return frames, built


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    workbooks = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    root = temp_root()
    try:
        folder = os.path.join(root, "books")
        fixtures_gen.many_workbooks(folder, workbooks)
        frames, built = scroll_frames(os.path.join(bin_dir, "varnetta"), folder, runs, root, 120)
        frames.sort()
        p95 = frames[int(len(frames) * 0.95)]
        print(f"file list of {workbooks} workbooks, wheel turns of 120 px, one per frame, {runs} passes down and up")
        print(f"frame time: median {statistics.median(frames):6.1f} ms   95th percentile {p95:6.1f} ms   "
              f"longest {frames[-1]:6.1f} ms   ({len(frames)} frames)")
        print(f"rows built at once: {max(built)} of {workbooks}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
