#!/usr/bin/python3
"""Writes the document-file fixtures into the folder given as the first argument.

The document key is read from standard input, so it never appears on a command line.
Each fixture is a form the reader meets in the wild: older text-magic files, plain JSON,
files damaged by text editors, tokens made elsewhere or tampered with.
"""
import base64
import os
import sys
import time

from cryptography.fernet import Fernet

SIG = b"\x89KVSF\r\n\x1a\n"
SECTION_TEXT = '{"version": 2, "section": {"name": "Sampaguita"}, "pupils": []}'
TEMPLATE_TEXT = '{"kind": "template", "layout": {"version": 2}, "school": {"name": "Ni\u00f1o \U0001F331"}}'

out = sys.argv[1]
key = sys.stdin.read().strip().encode("ascii")
f = Fernet(key)


def token(text, at=None):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return f.encrypt(data) if at is None else f.encrypt_at_time(data, at)


def put(name, data):
    with open(os.path.join(out, name), "wb") as fh:
        fh.write(data)


current = SIG + b"S\x01" + token(SECTION_TEXT)

# Written by this system's binary form, token made by the reference implementation.
put("python-section.kvsf", current)
put("python-template.kvsft", SIG + b"T\x01" + token(TEMPLATE_TEXT))
# Kind and version bytes are not checked on reading.
put("odd-header.kvsf", SIG + b"X\x07" + token(SECTION_TEXT))
put("sig-only.kvsf", SIG)
put("sig-t.kvsf", SIG + b"T")

# The older text-magic form, with and without line ends before the token.
put("legacy-template-crlf.kvsft", b"KALVORO-ECDT1\r\n" + token(TEMPLATE_TEXT))
put("legacy-template-bare.kvsft", b"KALVORO-ECDT1" + token(TEMPLATE_TEXT))
put("legacy-section-lines.kvsf", b"KALVORO-ECD1\n\r\n\n" + token(SECTION_TEXT))
put("legacy-indented.kvsf", b" KALVORO-ECD1\r\n" + token(SECTION_TEXT))

# Plain JSON files.
put("plain-indented.kvsf", b'  {"a": 1}')
put("plain-array.kvsf", b"[1, 2]")
put("plain-trailing.kvsf", b'{"a": 1} x')
put("plain-bom.kvsf", b'\xef\xbb\xbf{"a": 1}')
put("plain-latin1.kvsf", '{"name": "Pe\u00f1a"}'.encode("latin-1"))
put("plain-deep.kvsf", b'{"a": ' + b"[" * 100000 + b"]" * 100000 + b"}")
put("empty.kvsf", b"")

# What text editors do to the signature when they save the file.
put("mangled-all-lf.kvsf", current.replace(b"\n", b"\r\n"))
put("mangled-crlf.kvsf", current.replace(b"\r\n", b"\n"))
put("mangled-lone-lf.kvsf", current.replace(b"\x1a\n", b"\x1a\r\n"))

# Tokens this key must refuse, and times that must not matter.
put("other-key.kvsf", SIG + b"S\x01" + Fernet(Fernet.generate_key()).encrypt(SECTION_TEXT.encode()))
raw = bytearray(base64.urlsafe_b64decode(token(SECTION_TEXT)))
raw[30] ^= 0x01
put("tampered.kvsf", SIG + b"S\x01" + base64.urlsafe_b64encode(bytes(raw)))
put("old-time.kvsf", SIG + b"S\x01" + token(SECTION_TEXT, at=1000))
put("future-time.kvsf", SIG + b"S\x01" + token(SECTION_TEXT, at=int(time.time()) + 10 * 365 * 86400))
put("not-utf8-inside.kvsf", SIG + b"S\x01" + token(b"\xff\xfe{}"))
