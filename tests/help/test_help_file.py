"""The compiled help file as viewers read it: every address stored inside it, read the way
each viewer reads it, must lead to the topic it names.

Viewers on Windows decode an address in the code page of the file's language (GBK for
0x804); xchm takes its bytes as Latin-1. Both then look the UTF-8 of the result up in the
archive's directory. The lookups go through chmlib, the library xchm itself reads with."""
import csv
import ctypes
import ctypes.util
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from webdriver import Display  # noqa: E402  (Xvfb on a display number it picks itself)

HELP = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "..", "help", "varnetta_help.chm")
TOPICS = ["功能说明.htm", "开始前准备.htm", "样式说明.htm", "余额分借贷两列.htm", "余额分借贷列反应方向.htm",
          "余额以正负反应借贷方向.htm", "选择文件.htm", "设置数据.htm", "科目余额表.htm", "序时账.htm",
          "辅助科目余额表.htm", "辅助科目明细账.htm", "生成前端数据.htm", "导入审计系统.htm"]


class UnitInfo(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("length", ctypes.c_uint64), ("space", ctypes.c_int),
                ("flags", ctypes.c_int), ("path", ctypes.c_char * 513)]


class Archive:
    """The few chmlib calls a viewer makes: open, look a name up, read what it names."""

    def __init__(self, path):
        name = ctypes.util.find_library("chm") or "libchm.so.1"
        self.lib = lib = ctypes.CDLL(name)
        lib.chm_open.restype = ctypes.c_void_p
        lib.chm_open.argtypes = [ctypes.c_char_p]
        lib.chm_close.argtypes = [ctypes.c_void_p]
        lib.chm_resolve_object.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(UnitInfo)]
        lib.chm_retrieve_object.restype = ctypes.c_int64
        lib.chm_retrieve_object.argtypes = [ctypes.c_void_p, ctypes.POINTER(UnitInfo), ctypes.c_char_p,
                                            ctypes.c_uint64, ctypes.c_int64]
        self.handle = lib.chm_open(os.fsencode(path))
        if not self.handle:
            raise ValueError(f"chmlib cannot open {path}")

    def close(self):
        self.lib.chm_close(self.handle)

    def read(self, name):
        """The bytes stored under `name` (UTF-8 bytes, as looked up), or None."""
        info = UnitInfo()
        if self.lib.chm_resolve_object(self.handle, name, ctypes.byref(info)) != 0:
            return None
        buffer = ctypes.create_string_buffer(max(info.length, 1))
        got = self.lib.chm_retrieve_object(self.handle, ctypes.byref(info), buffer, 0, info.length)
        return buffer.raw[:got] if got == info.length else None


def cstring(data, at):
    return data[at:data.index(b"\0", at)]


def system_records(data):
    """#SYSTEM after its version: code -> raw value (texts end in a zero)."""
    records, at = {}, 4
    while at + 4 <= len(data):
        code, length = struct.unpack_from("<HH", data, at)
        records[code] = data[at + 4:at + 4 + length]
        at += 4 + length
    return records



def window_strings(windows, strings):
    """Each #WINDOWS entry's name, title, contents file, default file and home page."""
    count, size = struct.unpack_from("<II", windows, 0)
    found = []
    for i in range(count):
        entry = windows[8 + i * size:8 + (i + 1) * size]
        name, = struct.unpack_from("<I", entry, 0x08)
        title, = struct.unpack_from("<I", entry, 0x14)
        toc, default, home = struct.unpack_from("<I4xII", entry, 0x60)
        found.append({key: cstring(strings, offset) for key, offset in
                      (("name", name), ("title", title), ("contents", toc), ("default", default), ("home", home))})
    return found


class CompiledHelpFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chm = Archive(HELP)
        cls.addClassCleanup(cls.chm.close)

    def read(self, name):
        data = self.chm.read(name.encode("utf-8"))
        self.assertIsNotNone(data, f"no {name!r} in the archive")
        return data

    def addresses(self):
        """(where, bytes) for every address the file stores for a viewer to open."""
        default_topic = system_records(self.read("/#SYSTEM"))[2]
        found = [("default topic", default_topic.split(b"\0", 1)[0])]
        for window in window_strings(self.read("/#WINDOWS"), self.read("/#STRINGS")):
            found += [(f"window {window['name']!r} default", window["default"]),
                      (f"window {window['name']!r} home", window["home"])]
        hhc = self.read("/contents.hhc")
        found += [("contents entry", local) for local in re.findall(rb'<param name="Local" value="([^"]*)">', hhc)]
        return found

    def test_window_entry(self):
        [window] = window_strings(self.read("/#WINDOWS"), self.read("/#STRINGS"))
        self.assertEqual(window["name"], b"main")
        self.assertEqual(window["title"].decode("gbk"), "使用说明")
        self.assertEqual(window["contents"], b"contents.hhc")

    def test_carries_no_build_time(self):
        # The compiler's two time stamps would make every build of the same topics differ.
        with open(HELP, "rb") as f:
            header = f.read(0x18)
        self.assertEqual(header[0x10:0x14], bytes(4))
        self.assertEqual(system_records(self.read("/#SYSTEM"))[10], bytes(4))

    def test_every_address_opens_its_topic_in_either_reading(self):
        addresses = self.addresses()
        # Every topic is reachable from the contents, and the default topic comes first.
        self.assertEqual([a.decode("gbk") for where, a in addresses if where == "contents entry"], TOPICS)
        for where, address in addresses:
            topic = address.decode("gbk")
            with self.subTest(where=where, topic=topic):
                self.assertIn(topic, TOPICS)
                page = self.read("/" + topic)
                self.assertIn(b"<h1>", page)
                # What xchm asks for; it must be the same page, byte for byte.
                self.assertEqual(self.read("/" + address.decode("latin-1")), page)


def ocr_lines(image):
    """The text lines tesseract reads in `image`, each as (left, top, width, height, text)."""
    with tempfile.NamedTemporaryFile(suffix=".png") as png:
        image.save(png.name)
        tsv = subprocess.run(["tesseract", png.name, "-", "-l", "chi_sim+eng", "tsv"],
                             capture_output=True, text=True, check=True,
                             env=dict(os.environ, OMP_THREAD_LIMIT="1")).stdout
    lines = {}
    for row in csv.DictReader(io.StringIO(tsv), delimiter="\t", quoting=csv.QUOTE_NONE):
        if row["level"] != "5" or not row["text"].strip():
            continue
        left, top = int(row["left"]), int(row["top"])
        right, bottom = left + int(row["width"]), top + int(row["height"])
        key = (row["block_num"], row["par_num"], row["line_num"])
        line = lines.setdefault(key, [left, top, right, bottom, ""])
        line[:4] = min(line[0], left), min(line[1], top), max(line[2], right), max(line[3], bottom)
        line[4] += row["text"].strip()  # Chinese comes one character per word
    return sorted(((l, t, r - l, b - t, text) for l, t, r, b, text in lines.values()), key=lambda x: (x[1], x[0]))


def page_pane_problems(lines, heading, body):
    """What is wrong with the page as read: markup shown, or no heading rendered above the
    body text (larger than it and aligned with it). Empty when the page is rendered."""
    problems = [f"markup shown: {text}" for *_, text in lines if re.search(r"<\s*[!/A-Za-z]", text)]
    bodies = [line for line in lines if body in line[4]]
    if not bodies:
        return problems + [f"no body text {body!r}"]
    bl, bt, _, bh, _ = bodies[0]
    headings = [line for line in lines
                if line[4] == heading and abs(line[0] - bl) <= 20 and line[1] + line[3] <= bt and line[3] >= 1.3 * bh]
    if not headings:
        problems.append(f"no heading {heading!r} above the body text")
    return problems


class TheProgramShowsTheHelpRendered(unittest.TestCase):
    """open_file through the command harness starts the real viewer on a virtual display;
    what its page pane shows is read back by OCR: the default topic's heading, rendered
    as a heading above its text, and no markup. The window takes the file's title only
    once the default topic has loaded; on failure it keeps its bare name."""

    def test_the_default_topic_is_rendered(self):
        missing = [tool for tool in ("Xvfb", "xchm", "xdotool", "tesseract") if not shutil.which(tool)]
        try:
            from PIL import ImageGrab
        except ImportError:
            missing.append("python3-pil")
        if missing:
            self.skipTest("no " + ", ".join(missing))
        harness = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "varnetta-harness")
        shots = os.path.join(os.environ.get("VARNETTA_BIN", "build/bin"), "..", "e2e")
        os.makedirs(shots, exist_ok=True)
        display = Display()
        self.addCleanup(display.close)
        if not display.name:
            self.skipTest("no X display could be started")
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as temp:
            # The viewer keeps its settings and history under the home folder. Whatever the
            # viewer needs beyond this environment the program must give it itself.
            env = {k: v for k, v in os.environ.items() if not k.startswith("wx_")}
            env.update(DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home,
                       LANG="C.UTF-8", TMPDIR=temp, VARNETTA_HELP_VIEWER="xchm")
            program = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, env=env, text=True)
            problems = ["the viewer did not open the help file"]
            try:
                program.stdin.write('{"id": 1, "cmd": "open_file", "args": {}}\n')
                program.stdin.flush()
                deadline, window = time.monotonic() + 30, None
                while not window and time.monotonic() < deadline and program.poll() is None:
                    found = subprocess.run(["xdotool", "search", "--name", ": 使用说明$"], env=env,
                                           capture_output=True, text=True)
                    window = found.stdout.split()[0] if found.returncode == 0 else None
                    time.sleep(0.2)
                while window and problems and time.monotonic() < deadline:
                    time.sleep(1)  # the page is drawn after the title is set
                    geometry = dict(line.split("=") for line in subprocess.run(
                        ["xdotool", "getwindowgeometry", "--shell", window], env=env,
                        capture_output=True, text=True, check=True).stdout.split())
                    x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
                    shot = ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=display.name)
                    shot.save(os.path.join(shots, "help_viewer.png"))
                    # Twice the size: small Chinese glyphs read far better.
                    lines = ocr_lines(shot.resize((w * 2, h * 2)))
                    problems = page_pane_problems(lines, "功能说明", "前端数据")
            finally:
                record = os.path.join(temp, "varnetta_help_viewer.pid")
                if os.path.exists(record):
                    with open(record) as f:
                        try:
                            os.kill(int(f.read().split()[0]), signal.SIGTERM)
                        except (ProcessLookupError, ValueError):
                            pass
                answer, _ = program.communicate(timeout=30)
        self.assertEqual(problems, [], "see build/e2e/help_viewer.png")
        self.assertEqual(answer.strip(), '{"id":1,"ok":null}')


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
