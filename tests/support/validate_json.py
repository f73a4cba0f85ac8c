#!/usr/bin/env python3
"""Checks JSON documents against a JSON Schema (draft 2020-12).

    validate_json.py SCHEMA DOCUMENT...

Each DOCUMENT file holds one JSON document, valid when it follows the schema as a whole.
For an invalid one every violation is printed with the file and the place in the document,
as the kind of document it comes closest to (the $defs the schema's anyOf names) sees
them. Exits with status 1 when any document is invalid.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (scripts/install-deps installs it)")
    sys.exit(2)


def validator(schema, subschema):
    cls = jsonschema.validators.validator_for(schema)
    return cls(dict(subschema, **{"$defs": schema["$defs"]}))


def closest(schema, refs, doc, prefix=""):
    """The violations of `doc` as the kind of document among `refs` with fewest sees them."""
    best = None
    for ref in refs:
        errors = list(validator(schema, ref).iter_errors(doc))
        if best is None or len(errors) < len(best[1]):
            best = (ref["$ref"].split("/")[-1], errors)
    kind, errors = best
    lines = []
    for e in errors:
        # Inside a field that may also be null: the reason of the branch that went deepest.
        while e.context:
            e = max(e.context, key=lambda c: len(c.absolute_path))
        place = "/".join(str(p) for p in e.absolute_path)
        message = e.message if len(e.message) < 300 else e.message[:300] + "..."
        lines.append(f"{prefix}/{place}: {message} (as a {kind} document)")
    return lines


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.validators.validator_for(schema).check_schema(schema)
    whole = jsonschema.validators.validator_for(schema)(schema)
    kinds = schema["anyOf"]
    items = schema["$defs"]["files"]["properties"]["files"]["items"]["anyOf"]
    bad = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        if whole.is_valid(doc):
            continue
        bad += 1
        if isinstance(doc, dict) and isinstance(doc.get("files"), list):
            lines = []
            for i, item in enumerate(doc["files"]):
                lines += closest(schema, items, item, f"/files/{i}")
            lines = lines or closest(schema, kinds, doc)
        else:
            lines = closest(schema, kinds, doc)
        for line in lines:
            print(f"{path}: {line}")
    print(f"{len(sys.argv) - 2} documents, {bad} not valid")
    sys.exit(1 if bad else 0)


main()
