"""Signed packages from Python: keys from zoxtool keygen, blocks made with a key in memory or a
signer callable, and every verdict the blocks can have, round trip."""

import subprocess

import pytest

import sorva
from conftest import TOOL_DIR


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    made = {}
    for name in ("release", "other"):
        subprocess.run([str(TOOL_DIR / "zoxtool"), "keygen", str(d / f"{name}.pem"), "-q"],
                       check=True)
        made[name] = (d / f"{name}.pem").read_bytes()
    return made


def package():
    return sorva.build_package(bytes(range(256)) * 100, partition="app", version="3.0",
                               compression="quicklz")


def test_sign_and_verify_round_trip(keys):
    pkg = package()
    pub = sorva.public_key(keys["release"])
    assert len(pub) == 65 and pub[0] == 4
    block = sorva.sign_package(pkg, keys["release"], counter=12)
    assert len(block) == 112 and block[:4] == b"ZSIG"
    v = sorva.verify_signatures(pkg + block, [pub], min_counter=12, required=True)
    assert v.ok and v.result == "verified", v.message
    (b,) = v.blocks
    assert (b.offset, b.counter, b.verdict, b.key_id) == (len(pkg), 12, "verified",
                                                           sorva.key_id(pub))
    assert sorva.verify_signatures(pkg, [pub], required=True, detached=block).ok
    # The package's bytes are those it had; verify reads the signed package as before.
    assert sorva.verify(pkg + block).ok


@pytest.mark.parametrize("case, code", [
    ("other key", "signature_unknown_key"),
    ("lower counter", "signature_counter"),
    ("stripped", "signature_missing"),
    ("byte changed", "signature_bad"),
    ("cut short", "signature_damaged"),
])
def test_each_fault_has_its_code(keys, case, code):
    pkg = package()
    pub = sorva.public_key(keys["release"])
    block = sorva.sign_package(pkg, keys["release"], counter=5)
    file, trusted, minimum = pkg + block, [pub], None
    if case == "other key":
        trusted = [sorva.public_key(keys["other"])]
    elif case == "lower counter":
        minimum = 6
    elif case == "stripped":
        file = pkg
    elif case == "byte changed":
        file = bytearray(file)
        file[200] ^= 1
    elif case == "cut short":
        file = file[:-1]
    v = sorva.verify_signatures(bytes(file), trusted, min_counter=minimum, required=True)
    assert not v.ok and v.code == code, (v.result, v.message)


def test_a_signer_callable_signs_only_the_digest(keys, tmp_path):
    pkg = package()
    (tmp_path / "other.pem").write_bytes(keys["other"])
    pub = sorva.public_key(keys["other"])
    seen = []

    def service(digest):
        # An outside signer: openssl with the key the library never sees, giving DER.
        seen.append(digest)
        (tmp_path / "digest").write_bytes(digest)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(tmp_path / "other.pem"),
                        "-in", str(tmp_path / "digest"), "-out", str(tmp_path / "sig")],
                       check=True)
        return (tmp_path / "sig").read_bytes()

    block = sorva.sign_package_with(pkg, pub, service, counter=-2)
    assert len(seen) == 1 and len(seen[0]) == 32
    v = sorva.verify_signatures(pkg + block, [pub], min_counter=-2)
    assert v.ok and v.blocks[0].counter == -2

    with pytest.raises(sorva.Error) as e:
        sorva.sign_package_with(pkg, pub, lambda digest: b"\x01" * 64)
    assert e.value.code == "signature_bad"

    def failing(digest):
        raise RuntimeError("the service is down")

    with pytest.raises(RuntimeError, match="the service is down"):
        sorva.sign_package_with(pkg, pub, failing)


def test_encrypted_keys_need_their_passphrase(tmp_path):
    path = tmp_path / "enc.pem"
    subprocess.run([str(TOOL_DIR / "zoxtool"), "keygen", str(path), "--passphrase-env", "P", "-q"],
                   check=True, env={"P": "open sesame"})
    key = path.read_bytes()
    with pytest.raises(sorva.Error) as e:
        sorva.sign_package(package(), key)
    assert e.value.code == "invalid_argument" and "open sesame" not in str(e.value)
    block = sorva.sign_package(package(), key, passphrase="open sesame")
    assert sorva.verify_signatures(package() + block,
                                   [sorva.public_key(key, passphrase="open sesame")]).ok
