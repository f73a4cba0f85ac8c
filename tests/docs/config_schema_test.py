#!/usr/bin/env python3
"""docs/config.schema.json against the bundled example and its unsound variants.

    config_schema_test.py SOURCE_DIR

The example must follow the schema; each variant below, the example wrong in one way that
the configuration's text alone shows, must violate it. (tests/plan_property_cli_test holds
the schema against random configurations as well.)
"""
import copy
import json
import os
import subprocess
import sys
import tempfile

source = sys.argv[1]
schema = os.path.join(source, "docs", "config.schema.json")
example = json.load(open(os.path.join(source, "examples", "config.json"), encoding="utf-8"))


def variant(change):
    doc = copy.deepcopy(example)
    change(doc)
    return doc


def entry(i, **values):
    def change(doc):
        for k, v in values.items():
            if v is None:
                doc["section"][i].pop(k, None)
            else:
                doc["section"][i][k] = v
    return change


def top(key):
    return lambda doc: doc.pop(key)


unsound = {
    "no section": top("section"),
    "no count": top("count"),
    "an empty section": lambda doc: doc.update(section=[]),
    "a section that is no list": lambda doc: doc.update(section={}),
    "an entry that is no object": lambda doc: doc["section"].append("app"),
    "no partition": entry(0, partition=None),
    "an empty partition name": entry(0, partition=""),
    "a name with a NUL": entry(0, partition="bo\u0000ot"),
    "no firmware": entry(1, firmware=None),
    "a size in bytes as a number": entry(0, size=65536),
    "a size of 64KB": entry(0, size="64KB"),
    "a size of 1.5K": entry(0, size="1.5K"),
    "a size of K": entry(0, size="K"),
    "a size with a blank": entry(0, size="64 K"),
    "a start as a number": entry(1, start_addr=65536),
    "a start of 0x": entry(1, start_addr="0x"),
    "a start with hex digits and no 0x": entry(1, start_addr="1a000"),
    "a start with a sign": entry(1, start_addr="-0x10"),
    "an unknown flash name": entry(0, flash_name="nor"),
    "a flash name in capitals": entry(0, flash_name="SORVA_ONCHIP"),
    "a block-CRC partition without a version": entry(1, version=None),
    "a block-CRC partition (by default) without a version": entry(1, version=None,
                                                                  flash_name=None),
    "a block-CRC partition with an empty version": entry(1, version=""),
    "an application whose version names a directory": entry(1, version="1/0"),
    "a plain application without a version": entry(0, partition="app", version=None),
}
sound = {
    "the example": lambda doc: None,
    "without flash_name (block-CRC by default)": entry(1, flash_name=None),
    "a plain partition without a version": entry(0, version=None),
    "a plain partition with an empty version": entry(0, version=""),
    "sizes in k, decimal starts": lambda doc: (entry(0, size="64k")(doc),
                                               entry(1, start_addr="65536")(doc)),
    "a start in 0X": entry(1, start_addr="0X10000"),
    "keys tarvik ignores": lambda doc: (doc.update(comment="x"),
                                       entry(0, notes="anything")(doc)),
    "any values for magic, version and count": lambda doc: doc.update(magic=1, version=None,
                                                                      count="three"),
    "a block-CRC version with a slash": entry(2, partition="rf", version="1/0",
                                              flash_name=None),
}

with tempfile.TemporaryDirectory() as d:
    args = [sys.executable, os.path.join(source, "tests", "support", "validate_config.py"),
            schema, "--valid"]
    for i, (name, change) in enumerate(sound.items()):
        path = os.path.join(d, f"sound-{i}.json")
        json.dump(variant(change), open(path, "w", encoding="utf-8"))
        args.append(path)
        print(f"{path}: {name}")
    args.append("--invalid")
    for i, (name, change) in enumerate(unsound.items()):
        path = os.path.join(d, f"unsound-{i}.json")
        json.dump(variant(change), open(path, "w", encoding="utf-8"))
        args.append(path)
        print(f"{path}: {name}")
    sys.exit(subprocess.run(args).returncode)
