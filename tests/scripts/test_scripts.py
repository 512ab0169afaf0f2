"""The README's scripts as a new user meets them: starting the program does not configure
the build again, and a Node.js too old for the pages stops the setup with a clear word."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VARNETTA_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


class Sandbox:
    """A copy of one script under a project root of its own, with a bin folder in front
    of PATH (or, with `only`, a PATH of just those system tools and the bin folder)."""

    def __init__(self, script, only=None):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, "ui"))
        shutil.copy(os.path.join(SOURCE, "scripts", script), os.path.join(self.root, "scripts", script))
        shutil.copy(os.path.join(SOURCE, "ui", "package.json"), os.path.join(self.root, "ui", "package.json"))
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.path = self.bin + os.pathsep + os.environ["PATH"]
        if only is not None:
            for tool in only:
                os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
            self.path = self.bin
        self.script = os.path.join(self.root, "scripts", script)

    def run(self, **env):
        full = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        full.update(env, PATH=self.path)
        return subprocess.run(["/bin/bash", self.script], env=full, capture_output=True, text=True, timeout=60)

    def close(self):
        shutil.rmtree(self.root)


class RunConfiguresOnce(unittest.TestCase):
    def test_configures_only_a_build_folder_that_is_not_configured(self):
        box = Sandbox("run")
        self.addCleanup(box.close)
        write_tool(os.path.join(box.root, "scripts"), "install-deps", "exit 0\n")
        log = os.path.join(box.root, "cmake.log")
        write_tool(box.bin, "cmake", f'echo "$*" >> "{log}"\n')
        build = os.path.join(box.root, "build")
        for configured in (False, True):
            with self.subTest(configured=configured):
                if configured:
                    os.makedirs(build, exist_ok=True)
                    open(os.path.join(build, "CMakeCache.txt"), "w").close()
                if os.path.exists(log):
                    os.remove(log)
                done = box.run(VARNETTA_BUILD_DIR=build)
                self.assertEqual(done.returncode, 1, done.stderr)  # no display to start on
                with open(log) as f:
                    calls = f.read().splitlines()
                configure = [c for c in calls if c.startswith("-S ")]
                self.assertEqual(len(configure), 0 if configured else 1, calls)
                self.assertEqual(calls[-1], f"--build {build} --target varnetta")


class InstallDepsChecksNode(unittest.TestCase):
    def expect_stop(self, done, found):
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("the pages need Node.js 20.19.0 or newer; " + found, done.stderr)
        self.assertIn("install Node.js 20.19.0 or newer (with npm)", done.stderr)
        self.assertNotIn("installing", done.stdout)

    def test_an_installed_node_that_is_too_old_stops_the_setup(self):
        box = Sandbox("install-deps")
        self.addCleanup(box.close)
        write_tool(box.bin, "node", "echo v18.19.0\n")
        write_tool(box.bin, "npm", "echo 9.2.0\n")
        self.expect_stop(box.run(), "found Node.js 18.19.0 at " + os.path.join(box.bin, "node"))

    def test_no_node_and_a_system_package_too_old_stops_before_installing(self):
        tools = ["bash", "sh", "sed", "head", "dirname", "dpkg", "dpkg-query", "grep", "id", "cat"]
        box = Sandbox("install-deps", only=tools)
        self.addCleanup(box.close)
        write_tool(box.bin, "apt-cache", "printf 'nodejs:\\n  Installed: (none)\\n"
                                         "  Candidate: 18.19.0+dfsg-6~deb12u2\\n'\n")
        self.expect_stop(box.run(), "none is installed, and this system's package of Node.js is 18.19.0")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
