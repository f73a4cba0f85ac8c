"""docs/library.md's examples are tested code: its Python blocks run, in order, in a copy of
the bundled example; its C++ block is the consumer program the tests build and run; its
CMake lines are the consumer project's."""

import os
import re
import shutil

from conftest import EXAMPLE_DIR, SOURCE_DIR

DOC = SOURCE_DIR / "docs" / "library.md"


def blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```$", DOC.read_text(), flags=re.S | re.M)


def test_the_python_examples_run(tmp_path, monkeypatch):
    d = tmp_path / "example"
    shutil.copytree(EXAMPLE_DIR, d, ignore=shutil.ignore_patterns(".stamp"))
    (d / "release.key").write_bytes(os.urandom(32))
    (d / "release.iv").write_bytes(os.urandom(16))
    monkeypatch.chdir(d)
    code = blocks("python")
    assert len(code) >= 4
    namespace = {}
    for i, block in enumerate(code):
        exec(compile(block, f"{DOC}: python block {i + 1}", "exec"), namespace)
    # What the blocks made is what they say.
    assert set(namespace["images"]) == {"all_1.0.0.bin", "app_uart_1.0.0.bin"}
    assert (d / "flash.hex").read_bytes().startswith(b":02000004")
    assert (d / "map.svg").read_text().lstrip().startswith("<")


def test_the_cpp_example_is_the_consumer_program():
    program = (SOURCE_DIR / "tests" / "consumer" / "main.cc").read_text()
    example = program.split("// [example]\n")[1]
    assert example in blocks("cpp")


def test_the_cmake_lines_are_the_consumer_projects():
    project = (SOURCE_DIR / "tests" / "consumer" / "CMakeLists.txt").read_text()
    cmake = blocks("cmake")
    assert len(cmake) == 3, "find_package, add_subdirectory and FetchContent"
    # The lines the consumer project has as they are; where the docs show a path or URL of
    # the reader's own (add_subdirectory's directory, the repository), the same command.
    own = ("add_subdirectory(", "FetchContent_Declare(")
    for block in cmake:
        for line in block.strip().splitlines():
            line = line.strip()
            wanted = line.split("(")[0] + "(" if line.startswith(own) else line
            assert wanted in project, line
