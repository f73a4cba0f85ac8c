"""Builds and reads sorva OTA packages and flash images in process.

Every job of the tool chain as a function: build_package gives the bytes quilver-x64
writes, build_image the images tarvik writes, and verify, unpack, plan, check_image,
scan and the exports read them back as zoxtool does. Bytes go in as any bytes-like
object and come out as bytes; faults raise sorva.Error, whose .code is the fault code
zoxtool's JSON reports carry. The functions release the GIL while they work and keep
no state between calls, so threads may call them at once.

    import sorva
    pkg = sorva.build_package(fw, partition="app", version="1.0.2", compression="quicklz",
                              cipher="aes", key=key, iv=iv, timestamp=1700000000)
    assert sorva.verify(pkg, key=key, iv=iv).ok
    images = sorva.build_image("config.json")      # {"all_1.0.2.bin": b"...", ...}
"""

from sorva._sorva import (
    BLOCK_CRC_BLOCK,
    BLOCK_CRC_DATA,
    FLASH_NAME_BLOCK_CRC,
    FLASH_NAME_PLAIN,
    HEADER_SIZE,
    IV_SIZE,
    KEY_SIZE,
    Check,
    Configuration,
    Error,
    Header,
    ImageCheck,
    Partition,
    PartitionCheck,
    Plan,
    PlanRow,
    Problem,
    Region,
    Scan,
    SignatureBlock,
    SignatureVerification,
    Verification,
    block_crc_decode,
    block_crc_encode,
    block_crc_size,
    build_image,
    build_package,
    check_block_crc,
    check_image,
    crc16,
    crc32,
    export_ihex,
    export_srec,
    flash_map,
    fnv1a,
    key_id,
    load_configuration,
    make_configuration,
    package_timestamp,
    parse_configuration,
    plan,
    public_key,
    read_package,
    scan,
    sign_package,
    sign_package_with,
    unpack,
    verify,
    verify_signatures,
)

__all__ = [
    "BLOCK_CRC_BLOCK", "BLOCK_CRC_DATA", "FLASH_NAME_BLOCK_CRC", "FLASH_NAME_PLAIN",
    "HEADER_SIZE", "IV_SIZE", "KEY_SIZE",
    "Check", "Configuration", "Error", "Header", "ImageCheck", "Partition", "PartitionCheck",
    "Plan", "PlanRow", "Problem", "Region", "Scan", "SignatureBlock", "SignatureVerification",
    "Verification",
    "block_crc_decode", "block_crc_encode", "block_crc_size", "build_image", "build_package",
    "check_block_crc", "check_image", "crc16", "crc32", "export_ihex", "export_srec",
    "flash_map", "fnv1a", "key_id", "load_configuration", "make_configuration",
    "package_timestamp", "parse_configuration", "plan", "public_key", "read_package", "scan",
    "sign_package", "sign_package_with", "unpack", "verify", "verify_signatures",
]

# The classes are defined in the extension; they belong to the package users import.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type):
        try:
            _obj.__module__ = "sorva"
        except (AttributeError, TypeError):
            pass
del _name, _obj
