#!/usr/bin/env python3
"""Holds partition configurations against docs/config.schema.json, both ways.

    validate_config.py SCHEMA [--valid] FILE... [--invalid FILE...]

Each FILE after --valid (the default) must follow the schema, each after --invalid must
not. Prints one line for every file whose verdict is wrong (with the first violation of a
file that should have been valid) and exits with status 1 when there is any; 2 when
python3-jsonschema is missing or the schema itself is no valid draft 2020-12 schema.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (scripts/install-deps installs it)")
    sys.exit(2)


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"{sys.argv[1]}: not a draft 2020-12 schema: {e.message}")
        sys.exit(2)
    validator = jsonschema.Draft202012Validator(schema)
    want_valid, wrong, seen = True, 0, 0
    for arg in sys.argv[2:]:
        if arg in ("--valid", "--invalid"):
            want_valid = arg == "--valid"
            continue
        seen += 1
        doc = json.load(open(arg, encoding="utf-8"))
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
        if want_valid and errors:
            place = "/".join(str(p) for p in errors[0].absolute_path)
            print(f"{arg}: should follow the schema, but at /{place}: {errors[0].message}")
            wrong += 1
        elif not want_valid and not errors:
            print(f"{arg}: should violate the schema, but follows it")
            wrong += 1
    print(f"{seen} configurations, {wrong} judged wrongly")
    sys.exit(1 if wrong else 0)


main()
