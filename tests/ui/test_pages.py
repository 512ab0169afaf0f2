"""Type-checks the pages and runs their unit tests (Vitest) as one ctest entry."""
import os
import pathlib
import shutil
import subprocess
import sys

source = pathlib.Path(os.environ.get("VARNETTA_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
ui = source / "ui"


def main() -> int:
    npm = shutil.which("npm")
    if npm is None:
        print("npm is not installed; run scripts/install-deps", file=sys.stderr)
        return 1
    if not (ui / "node_modules").is_dir():
        subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=ui, check=True)
    env = dict(os.environ, CI="true", NO_COLOR="1")
    return subprocess.run([npm, "test", "--silent"], cwd=ui, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
