"""Configurations and images from Python: plan agrees with tarvik's verdict and with
zoxtool plan, build_image gives tarvik's images byte for byte, and they read back."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import sorva
from conftest import EXAMPLE_DIR, run, tool, zoxtool_json


class InDirectory:
    """Runs the body in a directory: firmware paths are opened from the working directory,
    as tarvik opens them."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.before = os.getcwd()
        os.chdir(self.path)

    def __exit__(self, *exc):
        os.chdir(self.before)


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def write_firmware(d):
    """Firmware files of every kind a configuration may name; "none.bin" does not exist."""
    (d / "fw").mkdir()
    files = {
        "fw/small.bin": random_bytes(700, 1),
        "fw/mid.bin": random_bytes(5000, 2),
        "fw/big.bin": random_bytes(20000, 3),
        "fw/tiny.bin": random_bytes(20, 4),
        "fw/empty.bin": b"",
        # Already in block-CRC form: its first block carries a valid CRC-16.
        "fw/crc.bin": sorva.block_crc_encode(random_bytes(32, 5))[:34] + random_bytes(266, 5),
        "app.out": random_bytes(100, 6),
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
        os.utime(d / name, (1700000000, 1700000000))


def random_config(gen):
    """A configuration of one to four entries; most are sound, some wrong in one way (the
    twin of tests/plan_property_cli_test.cc's generator)."""
    names, bad_names = ["app", "boot", "data", "rf", "nv", "app"], [""]
    firmware = ["fw/small.bin", "fw/mid.bin", "fw/big.bin"]
    bad_firmware = ["fw/tiny.bin", "fw/crc.bin", "fw/empty.bin", "none.bin", "app.out"]
    versions, bad_versions = ["1.0", "2.1.3"], ["", "x/y"]
    flash, bad_flash = ["", "sorva_onchip", "sorva_onchip_crc"], ["nor"]
    sizes, bad_sizes = ["32K", "24K", "30000"], ["4K", "1K", "5400", "64KB", "100"]

    def choose(good, bad):
        return gen.choice(good) if gen.randrange(100) < 94 else gen.choice(bad)

    section = []
    at = 0
    n = gen.randint(1, 4)
    for _ in range(n):
        e = {"partition": choose(names, bad_names), "firmware": choose(firmware, bad_firmware)}
        if gen.randrange(100) < 97:
            e["version"] = choose(versions, bad_versions)
        f = choose(flash, bad_flash)
        if f:
            e["flash_name"] = f
        e["size"] = choose(sizes, bad_sizes)
        # Mostly one after the other; sometimes overlapping or out of order.
        e["start_addr"] = hex(at if gen.randrange(100) < 80 else at // 2)
        at += 32 * 1024
        section.append(e)
    return json.dumps({"magic": "SORV", "version": "1", "count": n, "section": section}, indent=1)


def images_in(d):
    return sorted(p.name for p in d.iterdir()
                  if p.name.endswith(".bin") and (p.name.startswith("all") or "_uart_" in p.name))


ROW_FIELDS = ["index", "partition", "flash_name", "block_crc", "start", "size", "end", "room", "firmware",
              "firmware_state", "firmware_size", "block_crc_size", "free", "fitting_size"]


def assert_plan_is_zoxtools(p, doc):
    """The plan's values are those of zoxtool plan --json for the same configuration."""
    assert p.tarvik_fails == doc["tarvik_fails"]
    assert (p.image_size, p.image_name, p.app_images) == (doc["image_size"], doc["image_name"], doc["app_images"])
    assert p.warnings == doc["warnings"]
    assert [("error" if q.error else "warning", q.entry, q.code, q.line, q.column)
            for q in p.problems] == \
        [(q["severity"], q["entry"], q["fault"], q["line"], q["column"]) for q in doc["problems"]]
    for row, want in zip(p.partitions, doc["partitions"], strict=True):
        got = {f: getattr(row, f) for f in ROW_FIELDS}
        if got["firmware_state"] == "":
            got["firmware_state"] = None
        assert got == {f: want[f] for f in ROW_FIELDS}


@settings(max_examples=60)
@given(gen=st.randoms(use_true_random=False))
def test_plan_and_build_image_are_what_tarvik_does(tmp_path_factory, gen):
    d = tmp_path_factory.mktemp("config")
    write_firmware(d)
    (d / "config.json").write_text(random_config(gen))
    with InDirectory(d):
        p = sorva.plan("config.json")
    doc, _ = zoxtool_json(["plan", "config.json"], d)
    assert_plan_is_zoxtools(p, doc)

    t = run([tool("tarvik"), "config.json"], d)
    assert p.tarvik_fails == (t.returncode != 0), (t.stdout, t.stderr)
    assert p.ok == (not p.tarvik_fails)
    with InDirectory(d):
        if p.tarvik_fails:
            # The first error of the plan is the fault build_image raises.
            first = next(q for q in p.problems if q.error)
            with pytest.raises(sorva.Error) as e:
                sorva.build_image("config.json")
            assert e.value.code == first.code
            return
        images = sorva.build_image("config.json")
    # A name twice (two "app" entries of one firmware) is one image, the last written, as
    # tarvik's second write replaces its first.
    assert list(images) == list(dict.fromkeys([p.image_name] + p.app_images))
    assert sorted(images) == images_in(d)
    for name, data in images.items():
        assert data == (d / name).read_bytes(), name
    # Read back as zoxtool image and scan read it (overlapping partitions show as such).
    with InDirectory(d):
        check = sorva.check_image("config.json", images[p.image_name])
    doc, _ = zoxtool_json(["image", "config.json"], d)
    assert (check.outcome, check.ok) == (doc["result"], doc["result"] == "ok")
    assert [(c.partition, c.outcome, c.code or None, c.offset) for c in check.partitions] == \
        [(c["partition"], c["result"], c["fault"], c["offset"]) for c in doc["partitions"]]
    s = sorva.scan(images[p.image_name])
    doc, _ = zoxtool_json(["scan", p.image_name], d)
    assert [(r.kind, r.start, r.end, r.outcome, r.code or None) for r in s.regions] == \
        [(r["kind"], r["start"], r["end"], r["result"], r["fault"]) for r in doc["regions"]]


def copy_example(tmp_path):
    if not (EXAMPLE_DIR / "config.json").exists():
        pytest.fail(f"no example in {EXAMPLE_DIR}: build the programs first")
    d = tmp_path / "example"
    shutil.copytree(EXAMPLE_DIR, d, ignore=shutil.ignore_patterns(".stamp"))
    return d


def test_the_example_from_every_entry_point(tmp_path):
    d = copy_example(tmp_path)
    t = run([tool("tarvik"), "config.json"], d)
    assert t.returncode == 0, t.stdout + t.stderr
    with InDirectory(d):
        by_path = sorva.build_image("config.json")
        config = sorva.load_configuration("config.json")
        by_config = sorva.build_image(config)
        parsed = sorva.parse_configuration((d / "config.json").read_text(), firmware_dir=str(d))
    assert by_path == by_config == sorva.build_image(parsed)
    made = sorva.make_configuration(config.partitions, version="1.0", firmware_dir=str(d))
    assert sorva.build_image(made) == by_path
    for name, data in by_path.items():
        assert data == (d / name).read_bytes(), name
    # Each image's checksums beside it, as zoxtool build --json gives them.
    doc, status = zoxtool_json(["build", "config.json", "-o", "built"], d)
    assert status == 0 and isinstance(by_path, dict) and isinstance(by_path, sorva.Images)
    assert [(i["name"], i["crc32"], i["sha256"]) for i in doc["images"]] == \
        [(n, by_path.crc32[n], by_path.sha256[n]) for n in by_path]
    assert by_path.sha256[next(iter(by_path))] == hashlib.sha256(next(iter(by_path.values()))).hexdigest()
    assert all(isinstance(p, sorva.Partition) for p in config.partitions)
    assert config.file == "config.json"
    flash_name = next(iter(by_path))
    flash = by_path[flash_name]

    # The exports and the map are zoxtool's, byte for byte, with each of export's options.
    base = 0x08000000
    exports = [
        ("ihex", [], sorva.export_ihex(flash, base=base).encode()),
        ("srec", [], sorva.export_srec(flash, base=base, name=flash_name).encode()),
        ("ihex", ["--start", "0x08000101", "--skip-blank"],
         sorva.export_ihex(flash, base=base, start=0x08000101, skip_blank=True).encode()),
        ("srec", ["--start", "0x20000000"],
         sorva.export_srec(flash, base=base, name=flash_name, start=0x20000000).encode()),
        ("srec", ["--skip-blank"],
         sorva.export_srec(flash, base=base, name=flash_name, skip_blank=True).encode()),
        ("uf2", [], sorva.export_uf2(flash, base=base)),
        ("uf2", ["--family-id", "0xE48BFF56", "--skip-blank"],
         sorva.export_uf2(flash, base=base, family_id=0xE48BFF56, skip_blank=True)),
    ]
    for fmt, options, data in exports:
        out = d / f"out.{fmt}"
        r = run([tool("zoxtool"), "export", flash_name, "-o", str(out), "--format", fmt, "--base",
                 str(base), *options], d)
        assert r.returncode == 0, r.stdout + r.stderr
        assert data == out.read_bytes(), (fmt, options)
    assert len(exports[-1][2]) < len(exports[-2][2]), "the blank pages are left out"
    r = run([tool("zoxtool"), "plan", "config.json", "--svg", "map.svg"], d)
    assert r.returncode == 0
    with InDirectory(d):
        assert sorva.flash_map("config.json") == (d / "map.svg").read_text()

    # image and scan as zoxtool reports them, partition by partition and region by region.
    doc, status = zoxtool_json(["image", "config.json"], d)
    with InDirectory(d):
        check = sorva.check_image(config, flash, keep_firmware=True)
    assert (check.ok, check.outcome, status) == (True, doc["result"], 0)
    assert [(c.partition, c.outcome, c.start, c.size) for c in check.partitions] == \
        [(c["partition"], c["result"], c["start"], c["size"]) for c in doc["partitions"]]
    for c in check.partitions:
        fw = next(p.firmware for p in config.partitions if p.name == c.partition)
        assert c.firmware_bytes == (d / fw).read_bytes()
    doc, status = zoxtool_json(["scan", flash_name], d)
    s = sorva.scan(flash, keep_firmware=True)
    assert (s.ok, status) == (True, 0)
    assert [(r.kind, r.start, r.end, r.outcome) for r in s.regions] == \
        [(r["kind"], r["start"], r["end"], r["result"]) for r in doc["regions"]]


# Image faults: a damaged flash image, as zoxtool image reports it.
@pytest.mark.parametrize("where", ["first_partition", "block_crc_data", "header_end", "gap", "truncated"])
def test_a_damaged_image_fails_as_zoxtool_says(tmp_path, where):
    d = copy_example(tmp_path)
    with InDirectory(d):
        images = sorva.build_image("config.json")
        p = sorva.plan("config.json")
    name = p.image_name
    image = bytearray(images[name])
    rows = p.partitions
    if where == "first_partition":
        image[rows[0].start + 100] ^= 0xFF
    elif where == "block_crc_data":
        # Two bytes of one block and one of a block after the next: two damaged spans.
        row = next(r for r in rows if r.block_crc)
        for at in (100, 101, 100 + 3 * 34):
            image[row.start + at] ^= 0x01
    elif where == "header_end":
        image[rows[-1].end - 5] ^= 0x10
    elif where == "gap":
        image[len(image) - 1] = 0x00 if image[-1] == 0xFF else image[-1]
    else:
        image = image[: len(image) // 2]
    (d / name).write_bytes(image)
    doc, status = zoxtool_json(["image", "config.json"], d)
    with InDirectory(d):
        check = sorva.check_image("config.json", bytes(image))
    assert status == doc["exit_status"]
    assert check.outcome == doc["result"]
    assert [(c.partition, c.outcome, c.code or None, c.offset) for c in check.partitions] == \
        [(c["partition"], c["result"], c["fault"], c["offset"]) for c in doc["partitions"]]
    assert (check.gaps.outcome, check.gaps.code or None) == (doc["gaps"]["result"], doc["gaps"]["fault"])
    assert (check.length.outcome, check.length.code or None) == (doc["length"]["result"], doc["length"]["fault"])
    # Every damaged span of each partition, as zoxtool lists them.
    assert [[(s.first_block, s.last_block, s.start, s.end, s.erased) for s in c.damaged]
            for c in check.partitions] == \
        [[(s["first_block"], s["last_block"], s["start"], s["end"], s["erased"]) for s in c["damaged"] or []]
         for c in doc["partitions"]]
    if where == "block_crc_data":
        assert sum(len(c.damaged) for c in check.partitions) == 2, check.partitions


# A read-back of the whole flash: the image, then the blank rest of the flash, or not blank.
@pytest.mark.parametrize("tail,flash_size", [
    (4096, None), (4096, "+0"), (4096, "+4096"), (0, "+0"), (4096, "-4096"), ("dirty", "+0"),
    (4096, "1M"),
])
def test_check_image_of_a_read_back_is_what_zoxtool_image_says(tmp_path, tail, flash_size):
    d = copy_example(tmp_path)
    with InDirectory(d):
        images = sorva.build_image("config.json")
        name = sorva.plan("config.json").image_name
    image = images[name]
    dump = image + (b"\xff" * 4095 + b"\x00" if tail == "dirty" else b"\xff" * tail)
    (d / "dump.bin").write_bytes(dump)
    size = None
    if flash_size == "1M":
        size, option = 1 << 20, ["--flash-size", "1M"]
    elif flash_size is not None:
        size = len(dump) + int(flash_size)
        option = ["--flash-size", str(size)]
    else:
        option = []
    doc, status = zoxtool_json(["image", "config.json", "dump.bin", *option], d)
    with InDirectory(d):
        check = sorva.check_image("config.json", dump, flash_size=size)
    assert (check.outcome, status == 0) == (doc["result"], check.ok)
    assert (check.length.outcome, check.length.code or None, check.length.offset) == \
        (doc["length"]["result"], doc["length"]["fault"], doc["length"]["offset"])
    assert (check.flash_size, check.blank_tail) == (doc["flash_size"], doc["blank_tail"])


@pytest.mark.parametrize("name, text", [("missing.json", None), ("broken.json", "{not json"),
                                        ("empty.json", ""), ("directory", "dir")])
def test_an_unreadable_configuration_fails_as_zoxtool_says(tmp_path, name, text):
    path = tmp_path / name
    if text == "dir":
        path.mkdir()
    elif text is not None:
        path.write_text(text)
    doc, status = zoxtool_json(["plan", str(path)], tmp_path)
    assert (doc["result"], status) == ("unreadable", 3)
    for call in (sorva.load_configuration, sorva.plan, sorva.build_image):
        with pytest.raises(sorva.Error) as e:
            call(path)
        assert e.value.code == doc["fault"], call
        assert str(path) in str(e.value)
    if text not in (None, "dir"):
        with pytest.raises(sorva.Error) as e:
            sorva.parse_configuration(text, name=str(path))
        assert e.value.code == doc["fault"]


def test_strict_fails_on_the_plans_first_warning(tmp_path):
    write_firmware(tmp_path)
    config = {"magic": "SORV", "version": "1", "count": 2, "section": [
        {"partition": "boot", "firmware": "fw/small.bin", "version": "1.0", "flash_name": "sorva_onchip",
         "start_addr": "0x0", "size": "32K"},
        {"partition": "app", "firmware": "fw/mid.bin", "version": "1.0", "start_addr": "0x8100", "size": "32K"}]}
    (tmp_path / "config.json").write_text(json.dumps(config))
    doc, status = zoxtool_json(["plan", "--strict", "config.json"], tmp_path)
    assert status == 1 and not doc["tarvik_fails"]
    warning = next(q["fault"] for q in doc["problems"] if q["severity"] == "warning")
    with InDirectory(tmp_path):
        p = sorva.plan("config.json", strict=True)
        assert (p.ok, p.tarvik_fails, p.strict) == (False, False, True)
        assert sorva.plan("config.json").ok
        assert list(sorva.build_image("config.json")) == ["all_1.0.bin", "mid_uart_1.0.bin"]
        with pytest.raises(sorva.Error) as e:
            sorva.build_image("config.json", strict=True)
    assert e.value.code == warning


def test_source_date_epoch_bounds_the_timestamps_as_for_tarvik(tmp_path, monkeypatch):
    d = copy_example(tmp_path)
    t = run([tool("tarvik"), "config.json"], d, env={"SOURCE_DATE_EPOCH": "1600000000"})
    assert t.returncode == 0, t.stdout + t.stderr
    monkeypatch.chdir(d)
    tarviks = {name: (d / name).read_bytes() for name in images_in(d)}
    assert sorva.build_image("config.json", source_date_epoch=1600000000) == tarviks
    assert sorva.build_image("config.json") != tarviks  # the firmware files' own times
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1600000000")
    assert sorva.build_image("config.json") == tarviks  # read from the environment by default


def test_build_image_holds_each_image_once(tmp_path):
    """A 96 MiB flash image and its 96 MiB application image: the module's peak is the two
    bytes objects and little more, not a second copy of each made beside them."""
    (tmp_path / "app.bin").write_bytes(bytes(range(256)) * 16)
    (tmp_path / "config.json").write_text(json.dumps({
        "magic": "sorva", "version": "1", "count": 1,
        "section": [{"partition": "app", "firmware": "app.bin", "version": "1.0",
                     "start_addr": "0x0", "size": "98304K"}]}))
    code = ("import resource, sorva\n"
            "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "images = sorva.build_image('config.json')\n"
            "after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "print(before, after, sum(len(b) for b in images.values()))\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                       text=True, check=False)
    assert r.returncode == 0, r.stderr
    before, after, total = map(int, r.stdout.split())
    assert total == 2 * (96 << 20)
    assert (after - before) * 1024 < total * 5 // 4, (before, after)


def test_build_image_refuses_an_image_past_its_limit(tmp_path):
    (tmp_path / "app.bin").write_bytes(b"\x01" * 4096)
    (tmp_path / "config.json").write_text(json.dumps({
        "magic": "sorva", "version": "1", "count": 1,
        "section": [{"partition": "app", "firmware": "app.bin", "version": "1.0",
                     "start_addr": "0xC0000000", "size": "1048576K"}]}))
    assert sorva.MAX_IMAGE_SIZE == 1 << 32
    with InDirectory(tmp_path):
        with pytest.raises(sorva.Error) as e:
            sorva.build_image("config.json", max_image_size=1 << 20)
        assert e.value.code == "flash_too_small"
        (tmp_path / "config.json").write_text(json.dumps({
            "magic": "sorva", "version": "1", "count": 1,
            "section": [{"partition": "app", "firmware": "app.bin", "version": "1.0",
                         "start_addr": "0x0", "size": "64K"}]}))
        assert len(sorva.build_image("config.json", max_image_size=64 << 10)) == 2


@pytest.mark.parametrize("key", [None, b"K" * 32, b"W" * 32], ids=["no key", "its key", "a wrong key"])
def test_scan_with_a_key_is_what_zoxtool_scan_says(tmp_path, key):
    iv = b"I" * 16
    pkg = sorva.build_package(bytes(range(256)) * 40, partition="app", version="1.0",
                              compression="quicklz", cipher="aes", key=b"K" * 32, iv=iv,
                              timestamp=1)
    dump = b"\xff" * 4096 + pkg + b"\xff" * 4096
    (tmp_path / "dump.bin").write_bytes(dump)
    options = ["--key-hex", key.hex(), "--iv-hex", iv.hex()] if key else []
    doc, status = zoxtool_json(["scan", "dump.bin", *options], tmp_path)
    s = sorva.scan(dump, key=key, iv=iv if key else None)
    assert [(g.kind, g.start, g.end, g.outcome, g.code) for g in s.regions] == \
        [(g["kind"], g["start"], g["end"], g["result"], g.get("fault") or "") for g in doc["regions"]]
    package = next(g for g in s.regions if g.kind == "package")
    assert package.outcome == {None: "skipped", b"K" * 32: "ok", b"W" * 32: "failed"}[key]
    assert s.ok == (status == 0)
