#!/usr/bin/env python3
"""Reads the built-in language data with configparser and checks it against the list of keys."""
import configparser
import re
import sys

ORDER = ["English", "Russian", "Portuguese", "Italian", "German", "Polish", "Chinese (Simplified)", "Spanish",
         "Chinese (Traditional)", "Swedish", "Korean", "Dutch", "Czech", "French", "Finnish", "Norwegian",
         "Danish", "Japanese"]
SCALES = {"Russian": 120, "Portuguese": 130, "Italian": 115, "German": 130, "Polish": 120, "Spanish": 110,
          "Swedish": 110, "Korean": 110, "Dutch": 130, "Czech": 120, "French": 130, "Finnish": 120,
          "Norwegian": 110, "Danish": 120, "Japanese": 115}
PLACEHOLDER = re.compile(r"%%|%[sdu]")


def placeholders(text):
    return [p for p in PLACEHOLDER.findall(text) if p != "%%"]


def main(data_path, keys_path):
    raw = open(data_path, "rb").read()
    text = raw.decode("utf-8")  # raises on ill-formed UTF-8
    parser = configparser.ConfigParser(delimiters=("=",), interpolation=None, strict=True,
                                       comment_prefixes=(";",), empty_lines_in_values=False)
    parser.optionxform = str
    parser.read_string(text.removeprefix("\ufeff"))
    keys = [line for line in open(keys_path, encoding="utf-8").read().splitlines() if not line.startswith("#")]
    errors = []
    if parser.sections() != ORDER:
        errors.append(f"sections {parser.sections()}")
    for name in parser.sections():
        section = parser[name]
        names = [k for k in section if k != "WindowScale"]
        if sorted(names) != sorted(keys):
            errors.append(f"{name}: keys differ: {sorted(set(names) ^ set(keys))}")
        for key in names:
            if placeholders(section[key]) != placeholders(key):
                errors.append(f"{name}: placeholders of {key!r}")
        scale = section.get("WindowScale")
        if (int(scale) if scale is not None else None) != SCALES.get(name):
            errors.append(f"{name}: WindowScale {scale}")
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
