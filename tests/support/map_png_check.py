#!/usr/bin/env python3
"""Checks that a flash map is fit to be read: renders it to PNG and tests its labels.

    map_png_check.py MAP.svg OUT_DIR

Every label and address text of the map carries data-box="x y width height", the box the
layout code placed it in, and follows the leader line that leads to it. Fails (exit status
1, one line per fault) when two boxes overlap, when a leader crosses a box other than its
own, when rsvg-convert cannot render the map or renders it at another size, or when the
rendered text of the labels spills out of their boxes (the layout's text metrics are
wrong for the font the renderer uses). Writes OUT_DIR/map.png, the whole map, and
OUT_DIR/labels.png, the labels alone.
"""
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
PAD = 0.5  # boxes may touch, not share a strip wider than this


def fail(faults, text):
    faults.append(text)


def read_png(path):
    """Width, height and the alpha of every pixel of an 8-bit RGBA or RGB PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, width, height, ctype = 8, b"", 0, 0, 0
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + n]
        at += 12 + n
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace != 0:
                raise ValueError(f"unexpected PNG form: depth {depth}, colour type {ctype}")
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    bpp = 4 if ctype == 6 else 3
    stride = width * bpp
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        f, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line[3::4]) if bpp == 4 else bytes(b"\xff" * width))
        prev = line
    return width, height, rows


def main():
    svg_path, out = sys.argv[1], sys.argv[2]
    tree = ET.parse(svg_path)
    root = tree.getroot()
    faults = []
    labels, leader = [], None
    for e in root:
        cls = e.get("class", "").split()
        if e.tag == SVG + "line" and ("leader" in cls or "address-leader" in cls):
            leader = tuple(float(e.get(k)) for k in ("x1", "y1", "x2", "y2"))
        elif e.tag == SVG + "text" and ("label" in cls or "address" in cls):
            box = tuple(float(v) for v in e.get("data-box").split())
            labels.append({"text": e.text or "", "box": box, "leader": leader})
            leader = None
    if not labels:
        fail(faults, "no labels found")
    for i, a in enumerate(labels):
        if a["leader"] is None:
            fail(faults, f"{a['text']!r} has no leader")
        ax, ay, aw, ah = a["box"]
        for j, b in enumerate(labels):
            if i == j:
                continue
            bx, by, bw, bh = b["box"]
            if j > i and ax + PAD < bx + bw and bx + PAD < ax + aw and ay + PAD < by + bh and \
                    by + PAD < ay + ah:
                fail(faults, f"the boxes of {a['text']!r} and {b['text']!r} overlap")
            if a["leader"] is not None:
                x, y1, _, y2 = a["leader"]
                top, bottom = min(y1, y2), max(y1, y2)
                if bx <= x <= bx + bw and top < by + bh - PAD and by + PAD < bottom:
                    fail(faults, f"the leader of {a['text']!r} crosses {b['text']!r}")

    width, height = float(root.get("width")), float(root.get("height"))
    full = os.path.join(out, "map.png")
    subprocess.run(["rsvg-convert", "-o", full, svg_path], check=True)
    w, h, _ = read_png(full)
    if (w, h) != (round(width), round(height)) and (w, h) != (int(width), int(height)):
        fail(faults, f"rendered at {w}x{h}, not {width}x{height}")

    # The labels alone, on a transparent ground: every pixel they colour lies in a box.
    for e in list(root):
        cls = e.get("class", "").split()
        keep = e.tag == SVG + "style" or (
            e.tag == SVG + "text" and ("label" in cls or "address" in cls))
        if not keep:
            root.remove(e)
    only = os.path.join(out, "labels.svg")
    tree.write(only, encoding="utf-8", xml_declaration=True)
    alone = os.path.join(out, "labels.png")
    subprocess.run(["rsvg-convert", "-o", alone, only], check=True)
    w, h, alpha = read_png(alone)
    boxes = [tuple(v for v in l["box"]) for l in labels]
    stray = {}
    inked = 0
    for y in range(h):
        row = alpha[y]
        for x in range(w):
            if row[x] < 64:
                continue
            inked += 1
            cx, cy = x + 0.5, y + 0.5
            if not any(bx - 1 <= cx <= bx + bw + 1 and by - 1 <= cy <= by + bh + 1
                       for bx, by, bw, bh in boxes):
                stray.setdefault(y, []).append(x)
    if inked == 0:
        fail(faults, "the labels render to nothing")
    for y, xs in sorted(stray.items())[:5]:
        fail(faults, f"label text drawn outside its box at row {y}, x {xs[0]}-{xs[-1]}")
    for f in faults:
        print(f)
    print(f"{len(labels)} labels, {inked} pixels of text, {sum(map(len, stray.values()))} outside")
    sys.exit(1 if faults else 0)


main()
