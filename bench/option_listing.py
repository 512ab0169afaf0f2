#!/usr/bin/python3
"""Listing a folder of workbooks: from the click on "确认" of the style and folder page to the
file list shown in the real program (under Xvfb, driven by WebKitWebDriver), beside the bare
`get_file_info` through the command harness. Prints the median and the fastest of each,
and when the listing's answer reached the page.

    /usr/bin/python3 bench/option_listing.py [BIN_DIR=build/bin] [WORKBOOKS=300] [RUNS=7]

The page's time is taken inside the page: from the click event to the first animation frame
in which the list's rows are in the document and no loading overlay is left.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import fixtures_gen  # noqa: E402
from option_e2e import INTERCEPT, STYLE  # noqa: E402
from webdriver import Display, Driver, Session, end_run, free_port, isolated_env, temp_root, wait_for  # noqa: E402

TIMER = r"""
const b = window.__bench = { t0: null, t1: null };
const button = document.querySelector('button[data-test="confirm"]');
button.addEventListener('click', () => {
  b.t0 = performance.now();
  const tick = () => {
    const page = document.querySelector('.option-page');
    const shown = page && page.querySelector('[data-row]') &&
      ![...document.querySelectorAll('.el-loading-mask')]
        .some((e) => getComputedStyle(e).display !== 'none' && !/-leave-/.test(e.className));  // fading out counts as gone
    if (shown) b.t1 = performance.now();
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}, { capture: true, once: true });
"""


def harness_times(binary, folder, runs):
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    times, count = [], None
    try:
        for i in range(runs + 1):  # the first one warms the file cache and the runtime
            started = time.perf_counter()
            proc.stdin.write(json.dumps({"id": i, "cmd": "get_file_info", "args": {"folderPath": folder}}) + "\n")
            proc.stdin.flush()
            while True:
                line = json.loads(proc.stdout.readline())
                if line.get("id") == i:
                    break
            elapsed = time.perf_counter() - started
            code, files, message = line["ok"]
            if code != 200:
                raise SystemExit(f"get_file_info answered {code} {message!r}")
            count = len(files)
            if i:
                times.append(elapsed * 1000)
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    return times, count


def page_times(binary, folder, runs, root):
    display = Display()
    if not display.name:
        raise SystemExit("no X display could be started (Xvfb)")
    driver = session = None
    times, answered, count = [], [], None
    try:
        env = isolated_env(display.name, root)
        env["VARNETTA_VERSION_URL"] = f"http://127.0.0.1:{free_port()}/version"
        driver = Driver(env)
        session = Session(driver, binary)
        query = urllib.parse.urlencode({"selectType": STYLE, "folderPath": folder})
        wait_for(lambda: session.run("return !!document.querySelector('.start-page')"), 15, "the start page")
        for i in range(runs + 1):
            session.run("location.hash = arguments[0]", f"#/home?{query}")
            wait_for(lambda: session.run("return document.querySelector('input[data-test=\"folder\"]')?.value")
                     == folder, 15, "the style and folder page, filled in")
            session.run(INTERCEPT)
            session.run(TIMER)
            session.click('button[data-test="confirm"]')
            wait_for(lambda: session.run("return window.__bench.t1") is not None, 120, "the list to show")
            elapsed = session.run("return window.__bench.t1 - window.__bench.t0")
            answers = [a for a in session.run("return window.__e2e.answers") if a["cmd"] == "get_file_info"]
            count = len(answers[-1]["value"][1])
            if i:
                times.append(elapsed)
                answered.append(answers[-1]["at"] - session.run("return window.__bench.t0"))
            session.click('button[data-test="back"]')  # as a user leaves the list: clear_data too
            wait_for(lambda: session.run("return !!document.querySelector('.home-page')"), 15, "返回")
    finally:
        end_run(session, driver, display)
    return times, answered, count


def summary(times):
    return f"median {statistics.median(times):8.1f} ms   fastest {min(times):8.1f} ms   ({len(times)} runs)"


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    workbooks = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    root = temp_root()
    try:
        folder = os.path.join(root, "books")
        fixtures_gen.many_workbooks(folder, workbooks)
        harness, listed = harness_times(os.path.join(bin_dir, "varnetta-harness"), folder, runs)
        page, answered, shown = page_times(os.path.join(bin_dir, "varnetta"), folder, runs, root)
        print(f"folder of {workbooks} workbooks ({listed} listed by the harness, {shown} answered to the page)")
        print(f"get_file_info through the harness:   {summary(harness)}")
        print(f"确认 to the list shown in the window: {summary(page)}")
        print(f"  of which 确认 to the answer's arrival: {summary(answered)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
