"""What the Python module's tests share: the built programs they compare it with, and
files in temporary directories.

scripts/python-tests sets ZOX_TOOL_DIR (the build's programs), ZOX_EXAMPLE_DIR (the
build's example) and ZOX_SOURCE_DIR (the checkout), and PYTHONPATH to the build's module.
"""

import json
import os
import pathlib
import subprocess

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.database import DirectoryBasedExampleDatabase

# Modest example counts: every example runs programs, and the whole suite stays well
# under a minute. The example database lives in the build tree.
settings.register_profile(
    "sorva",
    max_examples=25,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
    database=(DirectoryBasedExampleDatabase(os.environ["ZOX_HYPOTHESIS_DIR"])
              if os.environ.get("ZOX_HYPOTHESIS_DIR") else None),
)
settings.load_profile("sorva")

SOURCE_DIR = pathlib.Path(os.environ.get("ZOX_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
TOOL_DIR = pathlib.Path(os.environ.get("ZOX_TOOL_DIR", SOURCE_DIR / "build" / "bin"))
EXAMPLE_DIR = pathlib.Path(os.environ.get("ZOX_EXAMPLE_DIR", SOURCE_DIR / "build" / "examples"))


def tool(name):
    """The path of a built program; the test fails when it is not there."""
    path = TOOL_DIR / name
    if not path.exists():
        pytest.fail(f"no {path}: build the programs first (scripts/python-tests runs on a build)")
    return str(path)


def run(args, cwd, env=None):
    """Runs a program to its end with standard input from /dev/null; returns the
    CompletedProcess with text output. SOURCE_DATE_EPOCH and CI do not leak in."""
    child_env = {k: v for k, v in os.environ.items() if k not in ("SOURCE_DATE_EPOCH", "ZOX_KEY", "ZOX_IV")}
    child_env["CI"] = "1"
    if env:
        child_env.update(env)
    return subprocess.run(args, cwd=cwd, env=child_env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def zoxtool_json(args, cwd):
    """zoxtool's JSON document for args (--json added)."""
    result = run([tool("zoxtool"), *args, "--json"], cwd)
    return json.loads(result.stdout), result.returncode


@pytest.fixture(autouse=True)
def no_source_date_epoch(monkeypatch):
    """The module's defaults read SOURCE_DATE_EPOCH as the programs do; the tests say what
    they mean."""
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
