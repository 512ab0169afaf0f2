"""A small W3C WebDriver client and the display/driver processes the end-to-end runs
need: Xvfb on a free display and WebKitWebDriver on a free port."""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these runs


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


def temp_root():
    return tempfile.mkdtemp(prefix="varnetta-e2e-")
