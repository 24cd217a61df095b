#!/usr/bin/python3
"""The peer of bench_rosterread: the same 50-learner registers read by python3-openpyxl in
read-only mode, values only (.xlsx), and by python3-xlrd, pure Python (.xls), every cell's value
taken.

usage: register_peer.py [SECONDS] FILE...
Prints one JSON object: for each file's name, the peer that read it and its CPU milliseconds per
read over at least SECONDS (2 when not given) of process time, so that a busy machine counts
alike on both sides, e.g.
{"register-xlwt.xls": {"peer": "xlrd", "ms": 2.1}, ...}.
"""
import json
import os
import sys
import time

import openpyxl
import xlrd

MIN_SECONDS = 2.0


def read_openpyxl(path):
    book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    cells = [(c.row, c.column, c.value) for row in book.worksheets[0].iter_rows() for c in row
             if getattr(c, "value", None) is not None]
    book.close()
    return cells


def read_xlrd(path):
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    return [(r, c, sheet.cell_value(r, c)) for r in range(sheet.nrows) for c in range(sheet.ncols)]


def ms_per_call(fn, path):
    fn(path)  # warm up
    runs, start = 0, time.process_time()
    while True:
        fn(path)
        runs += 1
        elapsed = time.process_time() - start
        if elapsed >= MIN_SECONDS:
            return elapsed * 1000.0 / runs


args = sys.argv[1:]
if args and not args[0].lower().endswith((".xls", ".xlsx")):
    MIN_SECONDS = float(args.pop(0))
result = {}
for path in args:
    legacy = path.lower().endswith(".xls")
    result[os.path.basename(path)] = {
        "peer": "xlrd" if legacy else "openpyxl",
        "ms": ms_per_call(read_xlrd if legacy else read_openpyxl, path),
    }
print(json.dumps(result))
