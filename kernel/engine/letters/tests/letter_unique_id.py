#!/usr/bin/env python3
"""The unique id the engine gives a volume for each drive letter named on the command line, computed with
hashlib alone: SHA-512 of (SHA-512 of the UTF-16LE link name "\\DosDevices\\X:", then SHA-512 of the UTF-16LE
control device name), where each SHA-512 is written with every 8-byte word in reversed order. Prints one
line per letter: the letter and 128 hex digits."""
import hashlib
import sys

CONTROL_DEVICE = "\\Device\\QuillbarrowVolume"


def digest(data: bytes) -> bytes:
    standard = hashlib.sha512(data).digest()
    return b"".join(standard[i:i + 8][::-1] for i in range(0, 64, 8))


def unique_id(letter: str) -> bytes:
    link = ("\\DosDevices\\%s:" % letter.upper()).encode("utf-16-le")
    return digest(digest(link) + digest(CONTROL_DEVICE.encode("utf-16-le")))


for letter in sys.argv[1:]:
    print(letter.upper(), unique_id(letter).hex())
