#!/usr/bin/env python3
"""The real program under Xvfb, driven by WebKitWebDriver: the window's title, size,
minimum size and position, invocations answered through the bridge (a long one sent in
parts among them), events reaching the
page, host functions with their native dialogs (answered by key presses through xdotool),
and closing the window ending the process while a worker runs.

usage: window_e2e.py <bin dir> <fixtures dir> <artifact dir>
Exits 77 (skipped) only when no X display can be started."""
import http.server
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import (INVOKE, SKIP, Display, Driver, Session, WebDriverError, end_run,  # noqa: E402
                       answer_dialog, check, isolated_env, process_ended, program_pid,
                       temp_root, wait_for)

DATA_EVENTS = {"balance_data", "voucher_data", "auxiliary_data", "subsidiary_data", "read_excel_error"}
SCREEN_W, SCREEN_H = 1280, 1024


def invoke(session, cmd, args=None, wait_event=False):
    return session.run_async(INVOKE, cmd, args or {}, wait_event)


def test_page(session, artifacts):
    check(session.title() == "Varnetta", f"title is {session.title()!r}")
    wait_for(lambda: session.run("return document.readyState") == "complete", 20, "the page to load")
    check(session.run("return document.title") == "Varnetta", "the page's own title")
    check(session.run("return typeof window.__varnetta") == "object", "the bridge is installed")
    # The start page and the style and folder page, as the pages' router shows them.
    for route, name in (("#/", "start"), ("#/home", "home")):
        session.run("location.hash = arguments[0]", route)
        time.sleep(0.5)  # the route's page script loads
        # two frames, so the paint is complete
        session.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
        path = os.path.join(artifacts, f"{name}.png")
        session.screenshot(path)
        print(f"screenshot {path}")
    session.run("location.hash = '#/'")


def test_window(session):
    rect = session.rect()
    check((rect["width"], rect["height"]) == (800, 650), f"initial size {rect}")
    check(abs(rect["x"] - (SCREEN_W - 800) // 2) <= 2 and abs(rect["y"] - (SCREEN_H - 650) // 2) <= 2,
          f"window not centred: {rect}")

    def size():
        r = session.rect()
        return r["width"], r["height"]

    session.set_rect(width=300, height=200)
    wait_for(lambda: size() != (800, 650), 10, "the window to react to a smaller size")
    time.sleep(0.2)
    check(size()[0] >= 600 and size()[1] >= 490, f"shrank below the minimum size: {size()}")
    session.set_rect(width=1000, height=700)
    wait_for(lambda: size() == (1000, 700), 10, "a size of 1000 x 700 (resizable)")
    session.set_rect(width=800, height=650)
    wait_for(lambda: size() == (800, 650), 10, "the initial size again")


def test_invocations(session):
    r = invoke(session, "clear_data")
    check(r["answer"] == {"ok": True, "value": None}, f"clear_data answered {r}")

    r = invoke(session, "no_such_command", {"a": 1})
    check(r["answer"] == {"ok": False, "value": "command `no_such_command` not found"}, f"unknown command: {r}")

    r = invoke(session, "read_excel_file", {"path": 5})
    check(r["answer"]["ok"] is False and "path" in r["answer"]["value"], f"malformed args: {r}")

    r = invoke(session, "host:shell_open", {"target": "file:///etc/passwd"})
    check(r["answer"]["ok"] is False and "not allowed" in r["answer"]["value"], f"shell-open of a file: {r}")


# For the next message only: the leading parts of its text go through the part handler,
# the rest through the usual one, each part ending where a page's would.
IN_PARTS = r"""
const [partChars] = arguments;
const handlers = window.webkit.messageHandlers;
const whole = handlers.varnetta, part = handlers.varnettaPart;
window.__keepHandlers = [window.webkit, handlers];
window.__partsSent = 0;
Object.defineProperty(handlers, 'varnetta', { configurable: true, value: { postMessage(text) {
  delete handlers.varnetta;
  let at = 0;
  while (text.length - at > partChars) {
    let end = at + partChars;
    if ((text.charCodeAt(end) & 0xfc00) === 0xdc00) end--;
    part.postMessage(text.slice(at, end));
    window.__partsSent++;
    at = end;
  }
  whole.postMessage(text.slice(at));
} } });
"""


def test_message_in_parts(session):
    # A refused target comes back in the answer's text: the host must have joined the parts
    # into exactly the text the page sent: 3.5 M characters, pairs of surrogates among them.
    target = "file:///" + "凭证𠀀摘要/" * 500_000
    session.run(IN_PARTS, 1 << 20)
    r = invoke(session, "host:shell_open", {"target": target})
    expected = f"not allowed to open `{target}`: only mail, telephone and web addresses"
    check(session.run("return window.__partsSent") >= 3, "the message did not go in parts")
    check(r["answer"] == {"ok": False, "value": expected},
          f"a message in parts answered {str(r['answer'])[:200]}")
    r = invoke(session, "clear_data")
    check(r["answer"] == {"ok": True, "value": None}, f"the next message answered {r}")


def answer_with_keys(session, display, cmd, args, key):
    """Invokes a host function that opens a native dialog and answers it with a key press."""
    return answer_dialog(display, cmd, lambda: invoke(session, cmd, args), key)["answer"]


def test_dialogs(session, display, root):
    data_folder = os.path.join(root, "xdg_data_home", "app.varnetta.desktop")
    a = answer_with_keys(session, display, "host:open_folder_dialog", {}, "Escape")
    check(a == {"ok": True, "value": None}, f"cancelled folder dialog answered {a}")
    a = answer_with_keys(session, display, "host:open_folder_dialog", {}, "Return")
    check(a == {"ok": True, "value": [data_folder]}, f"folder dialog does not start in the data folder: {a}")
    target = os.path.join(root, "输出.xlsx")
    args = {"filters": [{"name": "Excel", "extensions": ["xlsx"]}], "defaultPath": target}
    a = answer_with_keys(session, display, "host:save_dialog", args, "Return")
    check(a == {"ok": True, "value": target}, f"save dialog answered {a}")
    a = answer_with_keys(session, display, "host:save_dialog", args, "Escape")
    check(a == {"ok": True, "value": None}, f"cancelled save dialog answered {a}")


class QuietPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<title>elsewhere</title>")

    def log_message(self, *args):
        pass


def test_navigation_stays_home(session):
    start = session.run("return location.href")
    check(start.startswith("varnetta://app/"), f"page address {start}")
    # A page that would load: only the window's policy keeps it out.
    server = http.server.HTTPServer(("127.0.0.1", 0), QuietPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        elsewhere = f"http://127.0.0.1:{server.server_port}/"
        session.run("window.open(arguments[0], '_blank')", "file:///etc/passwd")
        session.run("location.href = arguments[0]", elsewhere)
        time.sleep(1)
        check(session.run("return location.href") == start, "the window followed a navigation away from its pages")
    finally:
        server.shutdown()
    handles = session.call("GET", "/window/handles")
    check(len(handles) == 1, f"a second window was opened: {handles}")


def read_args(fixtures):
    return {"path": os.path.join(fixtures, "xlsx", "handmade.xlsx"), "sheet": "Sheet1", "sheetType": "科目余额表"}


def test_events(session, fixtures):
    args = read_args(fixtures)
    first = invoke(session, "read_excel_file", args, wait_event=True)
    check(first["answer"] == {"ok": True, "value": None}, f"read_excel_file answered {first}")
    check(first["events"] and first["events"][0]["name"] in DATA_EVENTS, f"no data event reached the page: {first}")

    # A route change inside the page is no new page: numbering goes on.
    session.run("location.hash = '#/home'")
    second = invoke(session, "read_excel_file", args, wait_event=True)
    check(second["events"], f"no event after a route change: {second}")
    check(second["events"][0]["seq"] == first["events"][0]["seq"] + 1,
          f"event numbers {first['events'][0]['seq']} then {second['events'][0]['seq']}")


def test_close_ends_process(session, driver, read_args):
    pid = program_pid(driver)
    # A reading worker is started just before the window closes; the process ends anyway.
    session.run("window.webkit.messageHandlers.varnetta.postMessage(JSON.stringify("
                "{id: 1, cmd: 'read_excel_file', args: arguments[0]}))", read_args)
    try:
        session.run("window.webkit.messageHandlers.varnetta.postMessage(JSON.stringify("
                    "{id: 2, cmd: 'host:close_window', args: {}}))")
    except WebDriverError:
        pass  # the program may end before the script's result is reported

    wait_for(lambda: process_ended(pid), 10, "the program to end after its window closed")


def test_no_display(binary):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=60)
    check(run.returncode != 0, "started without a display")
    check("error while running application" in run.stderr, f"no failure message: {run.stderr!r}")


def main():
    bin_dir, fixtures, artifacts = sys.argv[1:4]
    binary = os.path.join(bin_dir, "varnetta")
    try:
        test_no_display(binary)
        print("ok   no display: a failure message and code")
    except AssertionError as e:
        print(f"FAILED: {e}")
        return 1
    if not shutil.which("WebKitWebDriver"):
        print("FAILED: WebKitWebDriver is not installed (scripts/install-deps installs webkit2gtk-driver)")
        return 1
    display = Display()
    if not display.name:
        print("SKIPPED: no X display could be started (Xvfb missing or failing)")
        return SKIP
    root = temp_root()
    driver = session = None
    try:
        driver = Driver(isolated_env(display.name, root))
        session = Session(driver, binary)
        steps = [
            ("page", lambda: test_page(session, artifacts)),
            ("window", lambda: test_window(session)),
            ("invocations", lambda: test_invocations(session)),
            ("message in parts", lambda: test_message_in_parts(session)),
            ("events", lambda: test_events(session, fixtures)),
            ("dialogs", lambda: test_dialogs(session, display.name, root)),
            ("navigation", lambda: test_navigation_stays_home(session)),
        ]
        for name, step in steps:
            step()
            print(f"ok   {name}")
        test_close_ends_process(session, driver, read_args(fixtures))
        print("ok   close ends the process")
        return 0
    except (AssertionError, WebDriverError) as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        end_run(session, driver, display)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
