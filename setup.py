"""Builds the Python module with the project's CMake build, for the interpreter that runs
this (pyproject.toml says how pip calls it).

Only the library and the module are built, below setuptools' build directory (build/pip/
of the tree pip builds in). The wheel is reproducible: its files carry SOURCE_DATE_EPOCH,
the last commit's time unless it is set, and the module's bytes do not depend on where the
tree lies. Environment: CMAKE (the cmake program), JOBS (parallel compile jobs, default 4).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    """The tool chain's version, from its one home in CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"^project\(sorva_tools VERSION ([0-9.]+)", text, flags=re.M).group(1)


def last_commit_time():
    try:
        out = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return out or None


class CMakeBuild(build_ext):
    """The extension module sorva._sorva, made by CMake's target sorva_python."""

    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            sys.exit("setup.py: no cmake: the module is built with CMake 3.25 or later")
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        options = [
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZOX_BUILD_PROGRAMS=OFF", "-DZOX_BUILD_TESTS=OFF", "-DZOX_BUILD_DEVICE=OFF",
            "-DZOX_BUILD_PYTHON=ON", "-DSORVA_INSTALL=OFF",
            f"-DZOX_PYTHON_INTERPRETER={sys.executable}",
        ]
        try:
            import pybind11  # the interpreter's own pybind11, when it has one
            options.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        subprocess.run([cmake, "-S", str(ROOT), "-B", str(build), *options], check=True)
        subprocess.run([cmake, "--build", str(build), "--target", "sorva_python",
                        "-j", os.environ.get("JOBS", "4")], check=True)
        built = sorted((build / "python" / "sorva").glob("_sorva*"))
        if not built:
            sys.exit(f"setup.py: CMake made no module in {build}/python/sorva (is pybind11 installed?)")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


if "SOURCE_DATE_EPOCH" not in os.environ and last_commit_time():
    os.environ["SOURCE_DATE_EPOCH"] = last_commit_time()

setup(
    version=project_version(),
    packages=["sorva"],
    package_dir={"": "python"},
    package_data={"sorva": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("sorva._sorva", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build/pip"}, "egg_info": {"egg_base": "build/pip"}},
    zip_safe=False,
)
