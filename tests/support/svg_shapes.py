#!/usr/bin/env python3
"""Reads an SVG document as an XML parser does and prints its rectangles as JSON.

    svg_shapes.py MAP.svg

Fails (exit status 1) when the document is not well-formed XML or not SVG. Prints
{"extent": N, "rects": [{"class", "x", "y", "width", "height", "start", "end"}]} for every
rect that carries data-start and data-end.
"""
import json
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"

try:
    root = ET.parse(sys.argv[1]).getroot()
except ET.ParseError as e:
    print(f"not well-formed XML: {e}")
    sys.exit(1)
if root.tag != SVG + "svg":
    print(f"the root element is {root.tag}, not svg")
    sys.exit(1)
rects = []
for r in root.iter(SVG + "rect"):
    if "data-start" not in r.attrib:
        continue
    rects.append({
        "class": r.get("class", ""),
        "x": float(r.get("x")),
        "y": float(r.get("y")),
        "width": float(r.get("width")),
        "height": float(r.get("height")),
        "start": int(r.get("data-start")),
        "end": int(r.get("data-end")),
        "title": "".join(t.text or "" for t in r.iter(SVG + "title")),
    })
print(json.dumps({"extent": int(root.get("data-extent", "0")), "rects": rects}))
