#!/usr/bin/env python3
"""Reads the X screen that DISPLAY names, for the window test: prints the screen's size and, for
each x,y given, the colour there as #rrggbb, and for each count:X0,Y0,X1,Y1 the number of
distinct colours in that rectangle; with --save PATH also writes the screen as PNG.

  screen_probe.py [--save PATH] X,Y|count:X0,Y0,X1,Y1 ..."""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    args = sys.argv[1:]
    save = None
    if args[:1] == ["--save"]:
        save, args = args[1], args[2:]
    root = Gdk.get_default_root_window()
    width, height = root.get_width(), root.get_height()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    if save:
        shot.savev(save, "png", [], [])
    pixels, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    out = [f"{width}x{height}"]
    for point in args:
        if point.startswith("count:"):
            x0, y0, x1, y1 = (int(v) for v in point[len("count:"):].split(","))
            seen = set()
            for y in range(y0, y1):
                row = y * stride
                for x in range(x0, x1):
                    i = row + x * channels
                    seen.add(bytes(pixels[i:i + 3]))
            out.append(str(len(seen)))
            continue
        x, y = (int(v) for v in point.split(","))
        i = y * stride + x * channels
        out.append("#%02x%02x%02x" % (pixels[i], pixels[i + 1], pixels[i + 2]))
    print(" ".join(out))


if __name__ == "__main__":
    main()
