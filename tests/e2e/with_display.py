#!/usr/bin/env python3
"""Runs a command on a fresh Xvfb display with its own home and temporary folders.
usage: with_display.py <command> [args...]; exits 77 (skipped) when no display starts."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import SKIP, Display, isolated_env, temp_root  # noqa: E402


def main():
    display = Display()
    if not display.name:
        print("SKIPPED: no X display could be started (Xvfb missing or failing)")
        return SKIP
    root = temp_root()
    try:
        return subprocess.run(sys.argv[1:], env=isolated_env(display.name, root), timeout=240).returncode
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
