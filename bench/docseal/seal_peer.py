#!/usr/bin/python3
"""The peer of bench_docseal: the same seal work through Python's hashlib and hmac.

Reads one JSON object from standard input: the password, the salt, the canonical design layout
and the school header. Prints one JSON object of milliseconds per call: "derive" (hashlib's
PBKDF2-HMAC-SHA256 with 200000 rounds) and "make" (that derivation plus both seals over
json.dumps of the canonical bodies; the layout arrives already normalised).
"""
import hashlib
import hmac
import json
import sys
import time

ROUNDS = 200000
FIELDS = ["region", "division", "district", "school", "schoolYear", "teacher", "principal", "address"]
MIN_SECONDS = 2.0


def plain(v):
    if isinstance(v, bool):
        return v
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


def seal(key, body):
    text = json.dumps(plain(body), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()


def ms_per_call(fn):
    fn()  # warm up
    runs, start = 0, time.perf_counter()
    while True:
        fn()
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS and runs >= 5:
            return elapsed / runs * 1e3


def main():
    case = json.load(sys.stdin)
    password = case["password"].encode("utf-8")
    salt = bytes.fromhex(case["salt"])
    school = case["school"] or {}

    def derive():
        return hashlib.pbkdf2_hmac("sha256", password, salt, ROUNDS)

    def make():
        key = derive()  # the hash's bytes are the seal key
        header = {k: (school.get(k) if isinstance(school.get(k), str) else "") for k in FIELDS}
        return {"design": seal(key, {"layout": case["layout"], "v": 2}),
                "header": seal(key, {"school": header, "v": 2})}

    print(json.dumps({"derive": ms_per_call(derive), "make": ms_per_call(make)}))


main()
