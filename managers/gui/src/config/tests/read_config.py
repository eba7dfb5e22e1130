#!/usr/bin/env python3
"""Reads a configuration file with xml.etree, a reader of its own, and prints every element that has no
child element as "path=text" in document order; repeated siblings are numbered from 0 ("item[1]")."""
import sys
import xml.etree.ElementTree as ET


def walk(element, path, out):
    children = list(element)
    if not children:
        out.append(f"{path}={''.join(element.itertext())}")
        return
    seen = {}
    for child in children:
        index = seen.get(child.tag, 0)
        seen[child.tag] = index + 1
        walk(child, f"{path}/{child.tag}[{index}]", out)


def main(name):
    root = ET.parse(name).getroot()
    out = []
    walk(root, root.tag, out)
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
