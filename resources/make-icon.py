#!/usr/bin/env python3
"""Draws the program's 32x32, 16-colour icon and writes it as scene-converter.ico
(for the Windows resource script) and scene-converter.xpm (for GTK).

Run it again only when the picture changes; both outputs are kept in the tree."""

import struct

# The 16 colours of the classic 4-bit palette.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, TEAL, BLUE, CYAN, WHITE, YELLOW = 0, 4, 6, 12, 14, 15, 11
SIZE = 32


def picture():
    """A shaded cube seen from above, with an arrow for the conversion.
    None marks transparent pixels."""
    img = [[None] * SIZE for _ in range(SIZE)]
    cx, top, half, depth = 15, 3, 12, 13
    for y in range(SIZE):
        for x in range(SIZE):
            dx = x - cx
            # Top face: a diamond.
            if abs(dx) + abs(y - (top + half // 2)) * 2 <= half:
                img[y][x] = CYAN
            # Side faces below the diamond's widest row.
            elif top + half // 2 <= y <= top + half // 2 + depth + (half - abs(dx)) // 2 and abs(dx) <= half:
                img[y][x] = BLUE if dx < 0 else NAVY
    # Dark outline around the cube.
    out = [row[:] for row in img]
    for y in range(SIZE):
        for x in range(SIZE):
            if img[y][x] is None:
                continue
            for ny, nx in ((y - 1, x), (y + 1, x), (y, x - 1), (y, x + 1)):
                if not (0 <= ny < SIZE and 0 <= nx < SIZE) or img[ny][nx] is None:
                    out[y][x] = BLACK
    # A yellow arrow across the lower right corner.
    for i in range(9):
        y, x = 29 - i // 3, 20 + i
        if 0 <= y < SIZE and x < SIZE:
            out[y][x] = YELLOW
            out[y - 1][x] = YELLOW
    for i in range(4):
        out[24 + i][28 - i] = YELLOW
        out[28 - i][29 - i // 2] = YELLOW
    return out


def write_ico(img, path):
    # 4-bit DIB, bottom-up, followed by the 1-bit transparency mask.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in PALETTE)
    pixels = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):
        row = img[y]
        for x in range(0, SIZE, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            pixels.append(hi << 4 | lo)
        bits = 0
        for x in range(SIZE):
            bits = bits << 1 | (1 if row[x] is None else 0)
        mask += struct.pack(">I", bits)
    image = header + palette + bytes(pixels) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(directory + image)


def write_xpm(img, path):
    chars = "0123456789abcdef"
    used = sorted({c for row in img for c in row if c is not None})
    lines = ['"%d %d %d 1",' % (SIZE, SIZE, len(used) + 1), '"  c None",']
    for c in used:
        lines.append('"%s c #%02X%02X%02X",' % ((chars[c],) + PALETTE[c]))
    for y, row in enumerate(img):
        text = "".join(" " if c is None else chars[c] for c in row)
        lines.append('"%s"%s' % (text, "," if y < SIZE - 1 else ""))
    with open(path, "w") as f:
        f.write("/* XPM */\nstatic const char* const scene_converter_xpm[] = {\n")
        f.write("\n".join(lines) + "\n};\n")


if __name__ == "__main__":
    img = picture()
    write_ico(img, "scene-converter.ico")
    write_xpm(img, "scene-converter.xpm")
