#!/usr/bin/python3
"""The peer of bench_docstore: the same document through python3-cryptography's Fernet.

Reads the key from standard input and the document from the file named as the first argument;
prints one JSON object of throughputs in MB/s (10^6 bytes of document text per second):
encrypt and decrypt in memory, save (token, ".part", flush, fsync, replace) and open (read, token).
"""
import json
import os
import sys
import time

from cryptography.fernet import Fernet

SIG = b"\x89KVSF\r\n\x1a\n"
MIN_SECONDS = 1.0


def rate(size, fn):
    fn()  # warm up
    runs, start = 0, time.perf_counter()
    while True:
        fn()
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS and runs >= 3:
            return size * runs / elapsed / 1e6


def main():
    key = sys.stdin.read().strip().encode("ascii")
    path = sys.argv[1]
    with open(path, "rb") as fh:
        data = fh.read()
    folder = os.path.dirname(path)
    target = os.path.join(folder, "peer.kvsf")
    f = Fernet(key)
    token = f.encrypt(data)

    def save():
        raw = SIG + b"S\x01" + f.encrypt(data)
        part = target + ".part"
        with open(part, "wb") as fh:
            fh.write(raw)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(part, target)

    def open_():
        with open(target, "rb") as fh:
            raw = fh.read()
        return f.decrypt(raw[11:]).decode("utf-8")

    save()
    result = {
        "encrypt": rate(len(data), lambda: f.encrypt(data)),
        "decrypt": rate(len(data), lambda: f.decrypt(token)),
        "save": rate(len(data), save),
        "open": rate(len(data), open_),
    }
    print(json.dumps(result))


main()
