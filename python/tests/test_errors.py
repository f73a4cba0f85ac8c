"""Every kind of mistake a caller makes, with every function: the error is of the type its
kind calls for, names the function and the argument, is short, and shows neither the key,
the IV nor the firmware, however it is printed."""

import traceback

import pytest

import sorva

# Bytes that must never be seen in an error: a firmware and a key and IV whose texts, reprs
# and hex forms are easy to find.
FIRMWARE = b"FIRMWARE-BYTES-" * 4000
KEY = b"SECRET-KEY-0123456789abcdefghijk"
IV = b"SECRET-IV-ABCDEF"
assert len(KEY) == 32 and len(IV) == 16
FORBIDDEN = [
    "FIRMWARE-BYTES", "SECRET-KEY", "SECRET-IV", KEY.hex()[:16], IV.hex()[:16], FIRMWARE.hex()[:16],
    "RklSTVdBUkUt",  # base64 of the firmware's start
]
LIMIT = 300
# A text that is no bytes-like object (built here, so that no traceback's source line holds it).
TEXT = FIRMWARE[:30].decode()
EMPTY = sorva.make_configuration([])


def package():
    return sorva.build_package(FIRMWARE, partition="app", version="1.0", cipher="aes", key=KEY,
                               iv=IV, timestamp=1)


PACKAGE = package()

OPTIONS = dict(partition="app", version="1.0", cipher="aes", key=KEY, iv=IV, timestamp=1)


def build(**changes):
    options = dict(OPTIONS)
    options.update(changes)
    for k in [k for k, v in changes.items() if v is DROP]:
        del options[k]
    return lambda: sorva.build_package(FIRMWARE, **options)


DROP = object()

# (what, call, the exception type, words the message must hold)
CASES = [
    # build_package: each kind of mistake.
    ("misspelt keyword", build(IV=IV, iv=DROP), TypeError, ["build_package", "IV", "did you mean iv?"]),
    ("misspelt key", build(Key=KEY, key=DROP), TypeError, ["Key", "did you mean key?"]),
    ("unknown keyword", build(colour="red"), TypeError, ["unknown keyword colour"]),
    ("missing keyword", build(partition=DROP), TypeError, ["missing", "partition"]),
    ("options by position", lambda: sorva.build_package(FIRMWARE, "app", "1.0", KEY, IV), TypeError,
     ["positional"]),
    ("firmware twice", lambda: sorva.build_package(FIRMWARE, firmware=FIRMWARE, **OPTIONS), TypeError,
     ["firmware", "twice"]),
    ("text for firmware", lambda: sorva.build_package(TEXT, **OPTIONS), TypeError,
     ["firmware", "bytes-like"]),
    ("text for the key", build(key=KEY.decode()), TypeError, ["key", "bytes-like"]),
    ("text for the IV", build(iv=IV.decode()), TypeError, ["iv", "bytes-like"]),
    ("number for partition", build(partition=7), TypeError, ["partition", "str", "int"]),
    ("text for timestamp", build(timestamp="1"), TypeError, ["timestamp", "int", "str"]),
    ("timestamp past 32 bits", build(timestamp=2**32), sorva.ArgumentError, ["timestamp", "out of range"]),
    ("negative timestamp", build(timestamp=-1), sorva.ArgumentError, ["timestamp", "out of range"]),
    ("huge timestamp", build(timestamp=10**400), sorva.ArgumentError, ["timestamp", "digit number"]),
    ("short key", build(key=KEY[:31]), sorva.ArgumentError, ["key", "31", "32"]),
    ("long key", build(key=KEY + b"x"), sorva.ArgumentError, ["key", "33", "32"]),
    ("short IV", build(iv=IV[:15]), sorva.ArgumentError, ["IV", "15", "16"]),
    ("no key for aes", build(key=DROP), sorva.ArgumentError, ["key"]),
    ("unknown compression", build(compression="gzip"), sorva.ArgumentError, ["compression", "gzip"]),
    ("unknown cipher", build(cipher="xor"), sorva.ArgumentError, ["cipher", "xor"]),
    # verify, unpack, read_package.
    ("verify: misspelt IV", lambda: sorva.verify(PACKAGE, key=KEY, IV=IV), TypeError, ["verify", "did you mean iv?"]),
    ("verify: short key", lambda: sorva.verify(PACKAGE, key=KEY[:31], iv=IV), sorva.ArgumentError,
     ["verify", "key", "31"]),
    ("verify: text key", lambda: sorva.verify(PACKAGE, key=KEY.decode(), iv=IV), TypeError, ["key"]),
    ("verify: key by position", lambda: sorva.verify(PACKAGE, KEY, IV), TypeError, ["positional"]),
    ("unpack: misspelt key", lambda: sorva.unpack(PACKAGE, kee=KEY, iv=IV), TypeError, ["unpack", "did you mean key?"]),
    ("unpack: short IV", lambda: sorva.unpack(PACKAGE, key=KEY, iv=IV[:1]), sorva.ArgumentError, ["IV", "1"]),
    ("unpack: text", lambda: sorva.unpack(TEXT, key=KEY, iv=IV), TypeError, ["file"]),
    ("read_package: number", lambda: sorva.read_package(12), TypeError, ["package", "int"]),
    ("read_package: missing", lambda: sorva.read_package(), TypeError, ["missing", "package"]),
    # The checksums and the block-CRC form.
    ("crc32: text", lambda: sorva.crc32(TEXT), TypeError, ["crc32", "data"]),
    ("crc32: two", lambda: sorva.crc32(FIRMWARE, FIRMWARE), TypeError, ["positional"]),
    ("fnv1a: keyword", lambda: sorva.fnv1a(dat=FIRMWARE), TypeError, ["did you mean data?"]),
    ("crc16: none", lambda: sorva.crc16(None), TypeError, ["data"]),
    ("block_crc_encode: text", lambda: sorva.block_crc_encode("x"), TypeError, ["data"]),
    ("block_crc_decode: size text", lambda: sorva.block_crc_decode(FIRMWARE, size="3"), TypeError,
     ["size", "int or None"]),
    ("block_crc_decode: negative size", lambda: sorva.block_crc_decode(FIRMWARE, size=-3), sorva.ArgumentError,
     ["size", "out of range"]),
    ("block_crc_size: negative", lambda: sorva.block_crc_size(-1), sorva.ArgumentError, ["n", "out of range"]),
    ("check_block_crc: keyword", lambda: sorva.check_block_crc(frm=FIRMWARE), TypeError, ["did you mean form?"]),
    # Configurations and images.
    ("load_configuration: number", lambda: sorva.load_configuration(3), TypeError, ["path", "int"]),
    ("load_configuration: keyword", lambda: sorva.load_configuration("c.json", relative=True), TypeError,
     ["did you mean relative_to_config?"]),
    ("parse_configuration: number", lambda: sorva.parse_configuration(12), TypeError,
     ["json_text", "str", "int"]),
    ("make_configuration: not a list", lambda: sorva.make_configuration(FIRMWARE), TypeError,
     ["partitions", "list", "bytes"]),
    ("plan: number", lambda: sorva.plan(3), TypeError, ["config", "int"]),
    ("plan: strict text", lambda: sorva.plan("c.json", strict="yes"), TypeError, ["strict", "bool"]),
    ("build_image: source_date_epoch text", lambda: sorva.build_image("c.json", source_date_epoch="1"),
     TypeError, ["source_date_epoch", "int or None", "str"]),
    ("build_image: source_date_epoch huge", lambda: sorva.build_image("c.json", source_date_epoch=2**64),
     sorva.ArgumentError, ["source_date_epoch", "out of range"]),
    ("build_image: misspelt", lambda: sorva.build_image("c.json", sourcedate_epoch=1), TypeError,
     ["did you mean source_date_epoch?"]),
    ("package_timestamp: text", lambda: sorva.package_timestamp("f", source_date_epoch="1"), TypeError,
     ["source_date_epoch"]),
    ("check_image: missing image", lambda: sorva.check_image("c.json"), TypeError, ["missing", "image"]),
    ("check_image: image text", lambda: sorva.check_image(EMPTY, TEXT), TypeError, ["image"]),
    ("flash_map: image name number", lambda: sorva.flash_map("c.json", image_name=3), TypeError, ["image_name"]),
    ("scan: keep_firmware text", lambda: sorva.scan(FIRMWARE, keep_firmware="no"), TypeError, ["keep_firmware"]),
    ("scan: misspelt", lambda: sorva.scan(FIRMWARE, keep_fw=True), TypeError, ["did you mean keep_firmware?"]),
    ("export_ihex: base text", lambda: sorva.export_ihex(FIRMWARE, base="0x0"), TypeError, ["base", "int", "str"]),
    ("export_ihex: negative base", lambda: sorva.export_ihex(FIRMWARE, base=-1), sorva.ArgumentError,
     ["base", "out of range"]),
    ("export_srec: name number", lambda: sorva.export_srec(FIRMWARE, name=3), TypeError, ["name", "str", "int"]),
    # Signing: the private key is a secret too.
    ("sign_package: misspelt counter", lambda: sorva.sign_package(PACKAGE, KEY, countr=1), TypeError,
     ["sign_package", "did you mean counter?"]),
    ("sign_package: counter text", lambda: sorva.sign_package(PACKAGE, KEY, counter="1"), TypeError,
     ["counter", "int", "str"]),
    ("sign_package: counter past 32 bits", lambda: sorva.sign_package(PACKAGE, KEY, counter=2**40),
     sorva.ArgumentError, ["counter", "out of range"]),
    ("sign_package: passphrase bytes", lambda: sorva.sign_package(PACKAGE, KEY, passphrase=12), TypeError,
     ["passphrase"]),
    ("verify_signatures: misspelt", lambda: sorva.verify_signatures(PACKAGE, [KEY], min_count=1), TypeError,
     ["did you mean min_counter?"]),
    ("verify_signatures: keys not a list", lambda: sorva.verify_signatures(PACKAGE, 5), TypeError,
     ["public_keys"]),
    ("key_id: missing", lambda: sorva.key_id(), TypeError, ["missing", "public_key"]),
    ("export_srec: firmware by keyword twice", lambda: sorva.export_srec(FIRMWARE, image=FIRMWARE), TypeError,
     ["twice"]),
]


def rendered(error):
    """Everything a log could show of the error: its text, repr, and a printed traceback."""
    return "\n".join([str(error), repr(error),
                      "".join(traceback.format_exception(type(error), error, error.__traceback__))])


@pytest.mark.parametrize("what,call,kind,words", CASES, ids=[c[0] for c in CASES])
def test_a_mistake_gives_a_short_error_without_secrets(what, call, kind, words):
    with pytest.raises(Exception) as caught:
        call()
    error = caught.value
    assert type(error) is kind or (kind is TypeError and type(error) is TypeError), (type(error), str(error))
    message = str(error)
    assert len(message) <= LIMIT, f"{len(message)} characters: {message[:400]}"
    for word in words:
        assert word in message, f"{word!r} not in {message!r}"
    # Nothing of the refused call is kept: no context, no cause that a log would print.
    assert error.__context__ is None and error.__cause__ is None, message
    shown = rendered(error)
    for secret in FORBIDDEN:
        assert secret not in shown, f"{secret!r} shows in {shown[:400]!r}"
    assert "\n" not in message, message


def test_argument_errors_are_value_errors_and_sorva_errors():
    with pytest.raises(ValueError) as e:
        sorva.build_package(FIRMWARE, **dict(OPTIONS, key=KEY[:31]))
    assert isinstance(e.value, sorva.Error) and e.value.code == "invalid_argument"
    # A fault of the data, not of an argument, stays a sorva.Error alone.
    with pytest.raises(sorva.Error) as e:
        sorva.unpack(PACKAGE[:-16] + bytes(16), key=KEY, iv=IV)
    assert not isinstance(e.value, ValueError), e.value.code


def test_the_guard_keeps_results_and_help():
    assert sorva.verify(PACKAGE, key=KEY, iv=IV).ok
    assert sorva.build_package.__doc__.startswith("build_package(")
    assert sorva.build_package.__name__ == "build_package"
