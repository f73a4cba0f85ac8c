"""Packages from Python: byte for byte what quilver-x64 writes, read back as zoxtool reads
them, and every fault a sorva.Error with the code zoxtool prints."""

import os
import string

import pytest
from hypothesis import given, settings, strategies as st

import sorva
from conftest import run, tool, zoxtool_json

# Firmware: random bytes, and repeated runs that QuickLZ compresses, across the 4 KiB
# block and 16-byte filler boundaries.
firmware_bytes = st.one_of(
    st.binary(min_size=1, max_size=9000),
    st.tuples(st.binary(min_size=1, max_size=80), st.integers(1, 250)).map(lambda t: t[0] * t[1]),
)
names = st.text(alphabet=string.ascii_letters + string.digits + "_-.", min_size=1, max_size=20)
# Keys and IVs as quilver takes them: the characters of its -k and -i texts.
key_text = st.text(alphabet=string.ascii_letters + string.digits + "!#%+,.:=@^_~", min_size=32, max_size=32)
iv_text = st.text(alphabet=string.ascii_letters + string.digits + "!#%+,.:=@^_~", min_size=16, max_size=16)


def quilver_package(tmp_path, firmware, partition, version, compression, cipher, key, iv, timestamp):
    """The package quilver-x64 writes for firmware, whose file gets the time timestamp."""
    fw = tmp_path / "fw.bin"
    fw.write_bytes(firmware)
    os.utime(fw, (timestamp, timestamp))
    out = tmp_path / "out.zox"
    args = [tool("quilver-x64"), "-f", str(fw), "-v", version, "-p", partition, "-o", str(out),
            "-c", compression, "-s", cipher]
    if cipher == "aes":
        args += [f"-k{key}", f"-i{iv}"]
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    return out.read_bytes()


@settings(max_examples=40)
@given(firmware=firmware_bytes, partition=names, version=names,
       compression=st.sampled_from(["none", "quicklz"]), cipher=st.sampled_from(["none", "aes"]),
       key=key_text, iv=iv_text, timestamp=st.integers(1, 2**32 - 1))
def test_build_package_is_what_quilver_writes(tmp_path_factory, firmware, partition, version,
                                              compression, cipher, key, iv, timestamp):
    tmp_path = tmp_path_factory.mktemp("quilver")
    want = quilver_package(tmp_path, firmware, partition, version, compression, cipher, key, iv, timestamp)
    got = sorva.build_package(firmware, partition=partition, version=version, compression=compression,
                              cipher=cipher, key=key.encode(), iv=iv.encode(), timestamp=timestamp)
    assert isinstance(got, bytes)
    assert got == want
    # The timestamp quilver took is the one package_timestamp gives for the file.
    assert sorva.package_timestamp(tmp_path / "fw.bin") == timestamp


@settings(max_examples=40)
@given(firmware=firmware_bytes, compression=st.sampled_from(["none", "quicklz"]),
       cipher=st.sampled_from(["none", "aes"]), key=st.binary(min_size=32, max_size=32),
       iv=st.binary(min_size=16, max_size=16))
def test_verify_and_unpack_give_the_firmware_back(firmware, compression, cipher, key, iv):
    pkg = sorva.build_package(bytearray(firmware), partition="app", version="1.0.2",
                              compression=compression, cipher=cipher, key=key, iv=iv, timestamp=1700000000)
    k, i = (key, iv) if cipher == "aes" else (None, None)
    v = sorva.verify(memoryview(pkg), key=k, iv=i)
    assert v.ok and v.outcome == "ok" and v.kind == "package" and v.firmware_verified
    assert v.firmware_size == len(firmware) and v.firmware_hash == sorva.fnv1a(firmware)
    assert all(c.ok and c.code == "" for c in v.checks if c.outcome != "skipped")
    assert sorva.unpack(pkg, key=k, iv=i) == firmware
    h = sorva.read_package(pkg)
    assert (h.partition, h.version, h.timestamp, h.size_raw) == ("app", "1.0.2", 1700000000, len(firmware))
    assert h.compression == compression
    assert h.cipher == ("aes-256-cbc" if cipher == "aes" else "none")
    assert h.size_package == len(pkg) - sorva.HEADER_SIZE and h.crc32 == sorva.crc32(pkg[96:])
    assert v.header.info_crc32 == h.info_crc32


def test_the_example_works_as_written():
    fw = bytes(range(256)) * 300
    key = b"0123456789abcdef0123456789abcdef"
    iv = b"0123456789abcdef"
    pkg = sorva.build_package(fw, partition="app", version="1.0.2", compression="quicklz",
                              cipher="aes", key=key, iv=iv, timestamp=1700000000)
    assert sorva.verify(pkg, key=key, iv=iv).ok


def good_package(cipher="none"):
    return sorva.build_package(bytes(range(256)) * 40 + b"tail", partition="app", version="1.0.2",
                               compression="quicklz", cipher=cipher, key=b"K" * 32, iv=b"I" * 16,
                               timestamp=1700000000)


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


# Damaged packages, each as a function of a good one.
DAMAGE = {
    "truncated_header": lambda p: p[:50],
    "no_magic": lambda p: b"XYZ" + p[3:],
    "header_field": lambda p: flip(p, 40),
    "body_byte": lambda p: flip(p, 200),
    "body_cut": lambda p: p[:-16],
    "trailing": lambda p: p + b"\xff",
    "empty": lambda p: b"",
    "random": lambda p: bytes(range(7, 250)) * 3,
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_package_fails_as_zoxtool_says(tmp_path, damage):
    bad = DAMAGE[damage](good_package())
    path = tmp_path / "bad.zox"
    path.write_bytes(bad)
    doc, status = zoxtool_json(["verify", str(path)], tmp_path)
    assert status != 0
    v = sorva.verify(bad)
    assert not v.ok
    assert v.kind == doc["kind"]
    assert v.outcome == doc["result"]
    # The same checks, in the same order, with the same outcomes and codes.
    want = [(c["check"], c["result"], c["fault"] or "") for c in doc.get("checks", [])]
    assert [(c.name, c.outcome, c.code) for c in v.checks] == want
    # unpack raises the code of the first failed check, the one zoxtool unpack reports.
    doc, status = zoxtool_json(["unpack", str(path), "-o", str(tmp_path / "fw.bin")], tmp_path)
    first = next(c["fault"] for c in doc["checks"] if c["result"] in ("failed", "unreadable"))
    with pytest.raises(sorva.Error) as e:
        sorva.unpack(bad)
    assert e.value.code == first
    assert str(e.value)
    assert not (tmp_path / "fw.bin").exists()


def test_read_package_faults():
    pkg = good_package()
    for bad, code in [(pkg[:95], "no_header"), (b"XYZ" + pkg[3:], "not_a_package"),
                      (flip(pkg, 40), "info_crc32_mismatch")]:
        with pytest.raises(sorva.Error) as e:
            sorva.read_package(bad)
        assert e.value.code == code, bad[:8]


def test_an_encrypted_package_without_its_key(tmp_path):
    pkg = good_package("aes")
    path = tmp_path / "enc.zox"
    path.write_bytes(pkg)
    doc, status = zoxtool_json(["verify", str(path)], tmp_path)
    v = sorva.verify(pkg)
    assert (v.outcome, v.ok, status) == (doc["result"], False, 1) and v.outcome == "not_verified"
    with pytest.raises(sorva.Error) as e:
        sorva.unpack(pkg)
    assert e.value.code == "key_required"
    # A wrong key: what zoxtool finds with it.
    doc, status = zoxtool_json(["verify", str(path), "-k", "X" * 32, "-i", "I" * 16], tmp_path)
    v = sorva.verify(pkg, key=b"X" * 32, iv=b"I" * 16)
    assert not v.ok and status == 1
    assert [(c.name, c.outcome, c.code) for c in v.checks] == \
        [(c["check"], c["result"], c["fault"] or "") for c in doc["checks"]]


@pytest.mark.parametrize("kwargs, code", [
    (dict(partition=""), "invalid_argument"),
    (dict(version=""), "invalid_argument"),
    (dict(partition="a\0b"), "nul_character"),
    (dict(compression="gzip"), "invalid_argument"),
    (dict(cipher="xor"), "invalid_argument"),
    (dict(cipher="aes", key=b"short", iv=b"I" * 16), "invalid_argument"),
    (dict(cipher="aes", key=b"K" * 32, iv=b"I" * 15), "invalid_argument"),
    (dict(cipher="aes"), "invalid_argument"),
])
def test_build_package_refuses_bad_options(kwargs, code):
    options = dict(partition="app", version="1.0", timestamp=1)
    options.update(kwargs)
    with pytest.raises(sorva.Error) as e:
        sorva.build_package(b"firmware", **options)
    assert e.value.code == code
    assert "K" * 32 not in str(e.value)


def test_keys_of_the_wrong_length_for_verify():
    pkg = good_package("aes")
    for key, iv in [(b"K" * 31, b"I" * 16), (b"K" * 32, None), (None, b"I" * 16)]:
        with pytest.raises(sorva.Error) as e:
            sorva.verify(pkg, key=key, iv=iv)
        assert e.value.code == "invalid_argument"


def test_arguments_are_bytes_and_keywords():
    with pytest.raises(TypeError):
        sorva.build_package("text is no firmware", partition="app", version="1.0")
    with pytest.raises(TypeError):
        sorva.build_package(b"fw", "app", "1.0")  # the options are keywords
    with pytest.raises(TypeError):
        sorva.verify(good_package(), key="K" * 32, iv="I" * 16)
    assert isinstance(sorva.Error("x"), Exception)


@settings(max_examples=20)
@given(data=st.binary(max_size=3000))
def test_block_crc_form_is_what_encrypt_writes(tmp_path_factory, data):
    tmp_path = tmp_path_factory.mktemp("encrypt")
    (tmp_path / "in.bin").write_bytes(data)
    result = run([tool("encrypt"), str(tmp_path / "in.bin"), str(tmp_path / "out.bin")], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    form = sorva.block_crc_encode(data)
    assert form == (tmp_path / "out.bin").read_bytes()
    assert len(form) == sorva.block_crc_size(len(data))
    assert sorva.block_crc_decode(form, size=len(data)) == data
    assert sorva.check_block_crc(form).ok


def test_block_crc_faults():
    form = sorva.block_crc_encode(bytes(range(100)))
    bad = flip(form, 40)
    check = sorva.check_block_crc(bad)
    assert (check.name, check.outcome, check.code, check.offset) == ("block_crc", "failed", "block_crc", 34)
    for data, kwargs, code in [(bad, {}, "block_crc"), (form[:-1], {}, "invalid_argument"),
                               (form, dict(size=200), "invalid_argument"),
                               (form, dict(size=97), "block_fill")]:
        with pytest.raises(sorva.Error) as e:
            sorva.block_crc_decode(data, **kwargs)
        assert e.value.code == code


def test_a_header_whose_name_is_no_utf8_reads_back(tmp_path):
    """A header's texts are the bytes the file holds: what is no UTF-8 comes back as
    surrogates (os.fsdecode's way), never as an exception while reading a damaged file."""
    pkg = bytearray(good_package())
    h = sorva.read_package(pkg)
    name_at = bytes(pkg).index(b"app\0")
    pkg[name_at:name_at + 3] = b"\xff\xfeA"
    crc = sorva.crc32(pkg[:92])
    order = "little" if int.from_bytes(pkg[92:96], "little") == h.info_crc32 else "big"
    pkg[92:96] = crc.to_bytes(4, order)
    bad = bytes(pkg)
    h = sorva.read_package(bad)
    assert h.partition.encode("utf-8", "surrogateescape") == b"\xff\xfeA"
    assert "Header(partition=" in repr(h)
    v = sorva.verify(bad)
    assert v.header.partition == h.partition and v.ok
    (tmp_path / "odd.zox").write_bytes(bad)
    doc, status = zoxtool_json(["verify", str(tmp_path / "odd.zox")], tmp_path)
    assert status == 0 and v.outcome == doc["result"]


@pytest.mark.parametrize("content,size,good", [
    (b"K" * 32, 32, True),
    (b"K" * 32 + b"\n", 32, True),           # the line end an editor adds
    (b"K" * 32 + b"\r\n", 32, True),
    (bytes(range(32)), 32, True),            # raw bytes
    (b"I" * 16 + b"\n", 16, True),
    (b"K" * 31, 32, False),
    (b"K" * 32 + b"\n\n", 32, False),
    (b"K" * 33, 32, False),
    (b"", 32, False),
])
def test_read_key_file_is_the_rule_zoxtool_and_quilver_read_by(tmp_path, content, size, good):
    path = tmp_path / "secret.key"
    path.write_bytes(content)
    # What zoxtool makes of the same file: it unpacks a package built with the key it read.
    key, iv = (bytes(range(32)), b"I" * 16) if size == 32 else (b"K" * 32, b"I" * 16)
    want = content[:size]  # of a good file: the key, without its line end
    option = ["--key-file", str(path), "--iv-hex", iv.hex()] if size == 32 else \
        ["--key-hex", key.hex(), "--iv-file", str(path)]
    if good:
        if size == 32:
            key = want
        else:
            iv = want
    pkg = sorva.build_package(b"firmware" * 100, partition="app", version="1.0", cipher="aes",
                              key=key, iv=iv, timestamp=1)
    (tmp_path / "p.zox").write_bytes(pkg)
    r = run([tool("zoxtool"), "verify", "p.zox", *option], tmp_path)
    if good:
        assert sorva.read_key_file(path, size=size) == want
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        with pytest.raises(sorva.ArgumentError) as e:
            sorva.read_key_file(path, size=size)
        assert "secret.key" in str(e.value) and "KKKK" not in str(e.value)
        assert r.returncode == 2, r.stdout + r.stderr


def test_read_key_file_that_cannot_be_read(tmp_path):
    with pytest.raises(sorva.Error) as e:
        sorva.read_key_file(tmp_path / "none.key")
    assert e.value.code == "key_unreadable" and "none.key" in str(e.value)
