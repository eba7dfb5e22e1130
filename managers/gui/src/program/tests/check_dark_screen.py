#!/usr/bin/env python3
"""Reads a screen grab of memgui with its dark theme and a menu open, as ImageMagick decodes it, and checks the
window's area: no light area (a 16 by 16 block whose pixels are all light; text strokes and the tool bar's icons
are smaller), the dark form colour (53, 53, 53), and an open menu: more pixels of the menus' background
(45, 45, 45) than the window showed before the menu opened.

    check_dark_screen.py GRAB.png WINDOW.geometry BEFORE.png
GRAB.png is the screen, WINDOW.geometry the output of xdotool getwindowgeometry --shell, BEFORE.png the
window alone before the menu opened.
"""
import subprocess
import sys

BLOCK, STEP, LIGHT = 16, 4, 150
FORM, MENU = (53, 53, 53), (45, 45, 45)
MENU_PIXELS = 2000  # a menu of three items is larger than this


def read_rgb(picture, *crop):
    return subprocess.run(["convert", picture, *crop, "-depth", "8", "rgb:-"], check=True,
                          capture_output=True).stdout


def count(rgb, colour):
    return sum(1 for i in range(0, len(rgb), 3) if tuple(rgb[i:i + 3]) == colour)


def main():
    grab, geometry_file, before = sys.argv[1:4]
    geometry = dict(line.strip().split("=", 1) for line in open(geometry_file) if "=" in line)
    x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    rgb = read_rgb(grab, "-crop", f"{w}x{h}+{x}+{y}", "+repage")
    if len(rgb) != w * h * 3:
        sys.exit(f"expected {w}x{h} pixels, read {len(rgb) // 3}")
    gray = [(11 * rgb[i] + 16 * rgb[i + 1] + 5 * rgb[i + 2]) // 32 for i in range(0, len(rgb), 3)]
    light = [(bx, by) for by in range(0, h - BLOCK + 1, STEP) for bx in range(0, w - BLOCK + 1, STEP)
             if all(gray[(by + dy) * w + bx + dx] >= LIGHT for dy in range(BLOCK) for dx in range(BLOCK))]
    form, menu = count(rgb, FORM), count(rgb, MENU) - count(read_rgb(before), MENU)
    print(f"window {w}x{h}+{x}+{y}: {len(light)} light blocks, {form} form pixels, {menu} more menu pixels")
    failed = False
    if light:
        print("light blocks at (window coordinates):", light[:20])
        failed = True
    if form < w * h // 10:
        print("the window is not drawn in the dark form colour")
        failed = True
    if menu < MENU_PIXELS:
        print("no open dark menu")
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
