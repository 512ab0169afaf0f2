"""A small W3C WebDriver client and the display/driver processes the end-to-end runs
need: Xvfb on a free display and WebKitWebDriver on a free port."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these runs
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the key of a web element reference


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """Xvfb on a display number it picks itself; None when it cannot start."""

    def __init__(self, size="1280x1024x24"):
        self.proc = None
        self.name = None
        if not shutil.which("Xvfb"):
            return
        r, w = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            return
        finally:
            os.close(w)
        with os.fdopen(r) as f:
            line = f.readline().strip()  # empty when Xvfb died
        if line:
            self.name = ":" + line
        else:
            self.close()

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None


class Driver:
    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 20
        while True:
            try:
                self.request("GET", "/status")
                return
            except (OSError, WebDriverError):
                if time.time() > deadline or self.proc.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read()[:2000]!r}") from None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Session:
    """One WebDriver session on the program `binary`."""

    def __init__(self, driver, binary):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.id = driver.request("POST", "/session", caps)["sessionId"]
        self.call("POST", "/timeouts", {"script": 60000})

    def call(self, method, path, body=None):
        return self.driver.request(method, f"/session/{self.id}{path}", body)

    def title(self):
        return self.call("GET", "/title")

    def rect(self):
        return self.call("GET", "/window/rect")

    def set_rect(self, **rect):
        return self.call("POST", "/window/rect", rect)

    def run(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css):
        """The first element that `css` selects (an error when there is none)."""
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, target):
        """A real mouse click in the middle of the element, as a user would make it.
        `target` is a CSS selector or an element a script returned."""
        element = target[ELEMENT] if isinstance(target, dict) else self.find(target)
        try:
            self.call("POST", f"/element/{element}/click", {})
        except WebDriverError as e:
            raise WebDriverError(f"click on {target}: {e}") from None

    def pointer(self, *actions):
        """Runs mouse actions of the W3C actions API, in order."""
        self.call("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": list(actions)}]})

    def hover(self, css):
        """Moves the mouse pointer to the middle of the element."""
        self.pointer({"type": "pointerMove", "duration": 0, "origin": {ELEMENT: self.find(css)}, "x": 0, "y": 0})

    def pointer_click(self, target):
        """Moves the mouse pointer to the middle of the element and presses it there at once,
        with no look at what lies over that point: the press lands where a user's would.
        `target` is a CSS selector or an element a script returned."""
        element = target[ELEMENT] if isinstance(target, dict) else self.find(target)
        self.pointer({"type": "pointerMove", "duration": 0, "origin": {ELEMENT: element}, "x": 0, "y": 0},
                     {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0})

    def type_text(self, css, text):
        self.call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)

    def delete(self):
        try:
            self.call("DELETE", "")
        except (OSError, WebDriverError):
            pass


def paint(session):
    """Waits for the page's transitions to end and two frames more, so the paint is complete."""
    # A boolean, not the element: one that leaves while it is being handed back is "stale".
    wait_for(lambda: not session.run("return !!document.querySelector('[class*=\"-enter-\"], [class*=\"-leave-\"]')"),
             5, "the page's transitions to end")
    session.run_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")


def screenshot(session, artifacts, name):
    """Saves the window, fully painted, as `name`.png in `artifacts`."""
    paint(session)
    path = os.path.join(artifacts, f"{name}.png")
    session.screenshot(path)
    print(f"screenshot {path}")


def route(session):
    """The path and query of the page shown, as the router put them after the hash sign."""
    address = urllib.parse.urlsplit(session.run("return location.hash").removeprefix("#"))
    return address.path, urllib.parse.parse_qs(address.query, keep_blank_values=True)


# The options of the open select list. Count them with + ".length": an element that leaves
# while being handed back is "stale".
VISIBLE_OPTIONS = "return [...document.querySelectorAll('.el-select-dropdown__item')].filter((e) => e.offsetParent)"
# An option's value as the list shows it (a header option shows a badge beside it).
OPTION_TEXTS = VISIBLE_OPTIONS + ".map((e) => e.querySelector('span').textContent.trim())"
# The option of that value, scrolled into the list's view (null when the list has none).
_SCROLLED_OPTION = ("const o = " + VISIBLE_OPTIONS.removeprefix("return ")
                    + ".find((e) => e.querySelector('span').textContent.trim() === arguments[0]);"
                    "o?.scrollIntoView({ block: 'nearest' }); return o ?? null;")
# What lies under the middle of an element: its own content, or something over it.
_OVER_MIDDLE = r"""
const e = arguments[0], r = e.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return !hit ? 'nothing' : e.contains(hit) ? null : hit.outerHTML.slice(0, 200);
"""


def open_list(session, select):
    """Opens the list of the select `select` (a CSS selector) with a pointer click on it, as
    a mouse does, the pointer not resting on it first; waits until the list has opened and
    returns its options' values."""
    session.pointer_click(select)
    wait_for(lambda: session.run(VISIBLE_OPTIONS + ".length"), 5, f"the list of {select} to show")
    # Clicks reach the list only once its opening transition has ended.
    wait_for(lambda: not session.run(VISIBLE_OPTIONS + "[0].closest('.el-popper').className").count("-enter-"),
             5, f"the list of {select} to open")
    return session.run(OPTION_TEXTS)


def pick_option(session, value):
    """Clicks the option `value` of the open list with the pointer at its middle (the list
    scrolled to it first, as a user scrolls it) and waits for the list to close. Returns
    what lay over the option's middle when it was clicked, for a failure's message ("" when
    nothing did)."""
    option = session.run(_SCROLLED_OPTION, value)
    check(option, f"no option {value!r} in the list: {session.run(OPTION_TEXTS)}")
    over = session.run(_OVER_MIDDLE, option)
    over = f"; the click on {value!r} landed on {over}" if over else ""
    session.pointer_click(option)
    wait_for(lambda: not session.run(VISIBLE_OPTIONS + ".length"), 5, lambda: "the list to close" + over)
    return over


def choose_option(session, select, value):
    """Chooses `value` in the select `select` by pointer clicks, as a user does."""
    open_list(session, select)
    pick_option(session, value)


def end_run(session, driver, display):
    """Ends what a run started, whichever of the three it got to."""
    if session:
        session.delete()
    if driver:
        driver.close()
    display.close()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_for(predicate, seconds, what):
    """`what` names the awaited state: a text, or a function giving one at the time out."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")


def answer_dialog(display, what, start, key):
    """Runs `start`, which opens a native dialog and returns once the dialog has been
    answered, answers the dialog with a key press (the dialog has the keyboard focus) and
    returns what `start` returned."""
    env = {**os.environ, "DISPLAY": display}

    def windows():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env,
                             capture_output=True, text=True).stdout
        return set(out.split())

    before = windows()
    result = {}
    worker = threading.Thread(target=lambda: result.update(value=start()))
    worker.start()
    deadline = time.time() + 30
    while not (windows() - before) and time.time() < deadline:
        time.sleep(0.1)
    dialog = sorted(windows() - before)
    check(dialog, f"{what}: no dialog appeared")
    # A dialog still mapping may miss the key: press again until it answers.
    for _ in range(3):
        time.sleep(0.5)
        if not worker.is_alive():
            break
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog[0], "key", key], env=env)
        worker.join(5)
    worker.join(30)
    check("value" in result, f"{what}: no answer after {key}")
    return result["value"]


# Defines watchMessages(handlers, seen) for a script that watches what the page sends: a
# long message goes as leading parts (handler varnettaPart) and a last one (varnetta).
# seen(parts, firstAt) gets every part of a message once its last is about to go, and
# the time its first went; a function it returns is called once the last has gone. The
# handlers' object is a wrapper the engine may collect and make anew without what was
# put on it: the caller keeps it (and window.webkit) alive.
WATCH_MESSAGES = r"""
function watchMessages(handlers, seen) {
  const real = handlers.varnetta, realPart = handlers.varnettaPart;
  let parts = [], firstAt = 0;
  const add = (text) => {
    if (!parts.length) firstAt = performance.now();
    parts.push(text);
  };
  if (realPart) Object.defineProperty(handlers, 'varnettaPart', { configurable: true, value: { postMessage(text) {
    add(text);
    return realPart.postMessage(text);
  } } });
  Object.defineProperty(handlers, 'varnetta', { configurable: true, value: { postMessage(text) {
    add(text);
    const after = seen(parts, firstAt);
    parts = [];
    const out = real.postMessage(text);
    if (after) after();
    return out;
  } } });
  return handlers.varnetta.postMessage !== real.postMessage;
}
"""


# Sends one invocation the way the page bridge does and collects its answer and, when
# asked, the first event that follows. It wraps window.__varnetta, so it works with the
# built pages as well as the stand-in pages, and leaves the page's own handling intact.
INVOKE = r"""
const [cmd, args, waitEvent, done] = arguments;
const v = window.__varnetta;
const id = 1000000000 + Math.floor(Math.random() * 1000000);
const result = { answer: null, events: [] };
const origAnswer = v.answer, origEvent = v.event;
let finished = false;
const finish = () => {
  if (finished) return;
  finished = true;
  v.answer = origAnswer;
  v.event = origEvent;
  done(result);
};
const maybeFinish = () => { if (result.answer && (!waitEvent || result.events.length)) finish(); };
v.event = function (name, seq, value) {
  result.events.push({ name, seq, inline: arguments.length >= 3 });
  const r = origEvent.apply(this, arguments);
  maybeFinish();
  return r;
};
v.answer = function (i, ok, value) {
  if (i !== id) return origAnswer.apply(this, arguments);
  result.answer = { ok, value };
  maybeFinish();
};
window.webkit.messageHandlers.varnetta.postMessage(JSON.stringify({ id, cmd, args }));
"""


def isolated_env(display, root):
    """The driver's (and so the program's) environment: its own display, home and
    temporary folder, so a run touches nothing of the user's."""
    env = dict(os.environ)
    env["DISPLAY"] = display
    for key in ("HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(root, key.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[key] = path
    env.pop("WAYLAND_DISPLAY", None)
    env["GDK_BACKEND"] = "x11"
    # Xvfb has no GPU: render in software.
    env.setdefault("LIBGL_ALWAYS_SOFTWARE", "1")
    return env


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return out


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def program_pid(driver):
    """The program the driver started for its session."""
    programs = [p for p in children_of(driver.proc.pid) if process_name(p) == "varnetta"]
    check(len(programs) == 1, f"cannot find the program among the driver's children: {programs}")
    return programs[0]


def process_ended(pid):
    """True once `pid` has exited (a zombie its parent has not reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def temp_root():
    return tempfile.mkdtemp(prefix="varnetta-e2e-")
