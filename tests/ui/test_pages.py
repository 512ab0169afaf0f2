"""Type-checks the pages, runs their unit tests (Vitest) and lints them (ESLint, Prettier) as one ctest entry."""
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
    # Lint even when a test fails, so one run shows both.
    codes = [subprocess.run([npm, *script, "--silent"], cwd=ui, env=env).returncode for script in (["test"], ["run", "lint"])]
    return max(codes)


if __name__ == "__main__":
    sys.exit(main())
