#!/usr/bin/python3
"""What a person sees on one X display, for the desktop tests.

  desk.py widgets                 one line per accessible object of the programs on the
                                  session bus, in tree order:
                                  role<TAB>name<TAB>x<TAB>y<TAB>w<TAB>h<TAB>states
  desk.py shot PATH               saves the whole screen as a PNG file
  desk.py box R G B [X Y W H]     bounding box "x y w h" of the pixels of that colour
                                  (each channel within 12), in the area if given, or "none"

DISPLAY names the X display, DBUS_SESSION_BUS_ADDRESS the session bus whose accessibility
bus the programs registered with. Widgets are found through the accessibility tree, the way
assistive tools find them, so the tests need no knowledge of the window's pixel layout.
"""
import sys


def widgets():
    import pyatspi

    def walk(node, out):
        try:
            ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            box = (ext.x, ext.y, ext.width, ext.height)
        except Exception:
            box = (-1, -1, 0, 0)
        states = node.getState().getStates()
        names = ",".join(sorted(pyatspi.stateToString(s) for s in states))
        name = (node.name or "").replace("\t", " ").replace("\n", " ")
        out.append("%s\t%s\t%d\t%d\t%d\t%d\t%s" % (node.getRoleName(), name, *box, names))
        for child in node:
            if child is not None:
                walk(child, out)

    out = []
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None:
            walk(app, out)
    print("\n".join(out))


def grab():
    import os
    from PIL import ImageGrab
    return ImageGrab.grab(xdisplay=os.environ["DISPLAY"])


def box(r, g, b, area):
    image = grab().convert("RGB")
    x0, y0, w, h = area if area else (0, 0, image.width, image.height)
    x1, y1 = min(x0 + w, image.width), min(y0 + h, image.height)
    pixels = image.load()
    found = None
    for y in range(max(y0, 0), y1):
        for x in range(max(x0, 0), x1):
            p = pixels[x, y]
            if abs(p[0] - r) <= 12 and abs(p[1] - g) <= 12 and abs(p[2] - b) <= 12:
                if found is None:
                    found = [x, y, x, y]
                else:
                    found[0] = min(found[0], x)
                    found[1] = min(found[1], y)
                    found[2] = max(found[2], x)
                    found[3] = max(found[3], y)
    if found is None:
        print("none")
    else:
        print("%d %d %d %d" % (found[0], found[1], found[2] - found[0] + 1, found[3] - found[1] + 1))


def main(argv):
    if len(argv) >= 2 and argv[1] == "widgets":
        widgets()
    elif len(argv) == 3 and argv[1] == "shot":
        grab().save(argv[2])
    elif len(argv) in (5, 9) and argv[1] == "box":
        values = [int(v) for v in argv[2:]]
        box(*values[:3], values[3:] if len(values) == 7 else None)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
