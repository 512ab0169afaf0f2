"""The compiled help file as viewers read it: every address stored inside it, read the way
each viewer reads it, must lead to the topic it names.

Viewers on Windows decode an address in the code page of the file's language (GBK for
0x804); xchm takes its bytes as Latin-1. Both then look the UTF-8 of the result up in the
archive's directory. The lookups go through chmlib, the library xchm itself reads with."""
import ctypes
import ctypes.util
import os
import re
import shutil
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


class XchmOpensTheFile(unittest.TestCase):
    """The real viewer on a virtual display: its main window takes the file's title only
    once the default topic has loaded; on failure it keeps its bare name and shows
    "Error loading CHM file!"."""

    def test_opens_at_the_default_topic(self):
        missing = [tool for tool in ("Xvfb", "xchm", "xdotool") if not shutil.which(tool)]
        if missing:
            self.skipTest("no " + ", ".join(missing))
        display = Display()
        self.addCleanup(display.close)
        if not display.name:
            self.skipTest("no X display could be started")
        with tempfile.TemporaryDirectory() as home:
            # The viewer keeps its settings and history under the home folder.
            env = dict(os.environ, DISPLAY=display.name, HOME=home, XDG_CONFIG_HOME=home, LANG="C.UTF-8")
            viewer = subprocess.Popen(["xchm", os.path.abspath(HELP)], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline, opened = time.monotonic() + 20, False
                while not opened and time.monotonic() < deadline and viewer.poll() is None:
                    found = subprocess.run(["xdotool", "search", "--name", ": 使用说明$"], env=env,
                                           capture_output=True)
                    opened = found.returncode == 0
                    time.sleep(0.2)
            finally:
                viewer.terminate()
                viewer.wait(timeout=10)
        self.assertTrue(opened, "xchm did not open the help file")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
