#!/usr/bin/env python3
"""Draws the application icon (a dark rounded square with a light receipt) at any size.

Run once from the repository root to remake the committed icon files and the default window
icon's pixels:  python3 icons/make_icons.py
Needs ImageMagick (convert) and png2icns (Debian package icnsutils).
"""
import os
import subprocess
import sys
import tempfile

BACKGROUND = (0x1E, 0x29, 0x3B)
PAPER = (0xF8, 0xFA, 0xFC)
INK = (0x64, 0x74, 0x8B)
TOTAL = (0x0F, 0x17, 0x2A)
SAMPLES = 4  # sub-samples per pixel and axis


def background_cover(x, y):
    """Rounded square filling the canvas, corner radius 6/32."""
    r = 6 / 32
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def receipt_cover(x, y):
    left, right, top = 9 / 32, 23 / 32, 5 / 32
    if not (left <= x <= right and y >= top):
        return False
    teeth = 4
    phase = ((x - left) / (right - left) * teeth) % 1.0
    tri = abs(phase - 0.5) * 2  # 1 at a tooth's edges, 0 in its middle
    bottom = 25 / 32 + 2 / 32 * (1 - tri)
    return y <= bottom


def bar(x, y, x0, x1, y0, y1):
    return x0 / 32 <= x <= x1 / 32 and y0 / 32 <= y <= y1 / 32


def colour_at(x, y):
    """The colour and coverage of one sample point in unit coordinates."""
    if not background_cover(x, y):
        return None
    if receipt_cover(x, y):
        if bar(x, y, 12, 20, 9, 11) or bar(x, y, 12, 18, 13, 15) or bar(x, y, 12, 20, 17, 19):
            return INK
        if bar(x, y, 12, 20, 21, 23):
            return TOTAL
        return PAPER
    return BACKGROUND


def render(size):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    c = colour_at(x, y)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a:
                pixels += bytes((round(r / a), round(g / a), round(b / a),
                                 round(255 * a / (SAMPLES * SAMPLES))))
            else:
                pixels += bytes(4)
    return bytes(pixels)


def write_png(size, path):
    with tempfile.NamedTemporaryFile(suffix=".rgba") as raw:
        raw.write(render(size))
        raw.flush()
        subprocess.run(["convert", "-size", f"{size}x{size}", "-depth", "8", f"rgba:{raw.name}",
                        "-strip", f"png32:{path}"], check=True)


def write_window_icon_source(path):
    data = render(32)
    assert len(data) == 4096
    rows = []
    for i in range(0, len(data), 16):
        rows.append("    " + " ".join(f"0x{v:02x}," for v in data[i:i + 16]))
    text = (
        "// The default window icon's pixels: 32 x 32, 8-bit RGBA, rows top to bottom.\n"
        "// Drawn by icons/make_icons.py, the same design as the icon files.\n"
        "#include \"config/window_icon.hpp\"\n\n"
        "#include <array>\n\n"
        "namespace tolmi::config {\n"
        "namespace {\n\n"
        "// clang-format off\n"
        "constexpr std::array<unsigned char, WINDOW_ICON_BYTES> PIXELS = {\n"
        + "\n".join(rows) + "\n};\n"
        "// clang-format on\n\n"
        "static_assert(PIXELS.size() == std::size_t{WINDOW_ICON_SIZE} * WINDOW_ICON_SIZE * 4);\n\n"
        "}  // namespace\n\n"
        "Icon default_window_icon() {\n"
        "  return Icon{PIXELS, WINDOW_ICON_SIZE, WINDOW_ICON_SIZE};\n"
        "}\n\n"
        "}  // namespace tolmi::config\n")
    with open(path, "w") as out:
        out.write(text)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    icons = os.path.join(root, "icons")
    write_png(32, os.path.join(icons, "32x32.png"))
    write_png(48, os.path.join(icons, "48x48.png"))
    write_png(128, os.path.join(icons, "128x128.png"))
    write_png(256, os.path.join(icons, "128x128@2x.png"))
    with tempfile.TemporaryDirectory() as tmp:
        sizes = {s: os.path.join(tmp, f"{s}.png") for s in (16, 24, 32, 48, 64, 128, 256, 512)}
        for s, p in sizes.items():
            write_png(s, p)
        subprocess.run(["convert"] + [sizes[s] for s in (16, 24, 32, 48, 64, 256)]
                       + [os.path.join(icons, "icon.ico")], check=True)
        subprocess.run(["png2icns", os.path.join(icons, "icon.icns")]
                       + [sizes[s] for s in (16, 32, 128, 256, 512)], check=True,
                       stdout=subprocess.DEVNULL)
    write_window_icon_source(os.path.join(root, "src", "config", "window_icon.cpp"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
