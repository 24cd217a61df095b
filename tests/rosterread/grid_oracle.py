"""Prints the cell grid of a workbook's first sheet as an independent reader sees it.

usage: grid_oracle.py PATH   (run with Debian's /usr/bin/python3)
.xls files are read by python3-xlrd, .xlsx files by python3-openpyxl; each cell's text follows the
register reader's rules: whole numbers as digits, dates as YYYY-MM-DD, booleans 1/0, .xls error
codes as numbers, white space stripped. Output: {"sheet": name, "cells": [[row, col, text], ...]}
with rows from 1 and columns from 0, in the reader's order.
"""
import datetime
import json
import sys


def number_text(v):
    if isinstance(v, int):
        return str(v)
    if v.is_integer():
        return str(int(v))
    return repr(v)


def read_xls(path):
    import xlrd
    book = xlrd.open_workbook(path)
    sheet = book.sheet_by_index(0)
    cells = []
    for r in range(sheet.nrows):
        for c in range(sheet.ncols):
            kind, value = sheet.cell_type(r, c), sheet.cell_value(r, c)
            if kind in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK) or value == "":
                continue
            if kind == xlrd.XL_CELL_DATE:
                try:
                    y, m, d = xlrd.xldate_as_tuple(value, book.datemode)[:3]
                    text = "" if y == 0 else "%04d-%02d-%02d" % (y, m, d)
                except xlrd.xldate.XLDateError:
                    text = repr(value)
            elif kind == xlrd.XL_CELL_TEXT:
                text = value
            elif kind in (xlrd.XL_CELL_BOOLEAN, xlrd.XL_CELL_ERROR):
                text = str(int(value))
            else:
                text = number_text(value)
            cells.append([r + 1, c, text.strip()])
    return sheet.name, cells


def read_xlsx(path):
    import openpyxl
    book = openpyxl.load_workbook(path, data_only=True)
    sheet = book.worksheets[0]
    cells = []
    for row in sheet.iter_rows():
        for cell in row:
            value = cell.value
            if value is None or isinstance(value, datetime.time):
                continue
            if isinstance(value, bool):
                text = "1" if value else "0"
            elif isinstance(value, (datetime.datetime, datetime.date)):
                text = "%04d-%02d-%02d" % (value.year, value.month, value.day)
            elif isinstance(value, (int, float)):
                text = number_text(value)
            else:
                text = str(value)
            text = text.strip()
            if text:
                cells.append([cell.row, cell.column - 1, text])
    return sheet.title, cells


path = sys.argv[1]
name, cells = (read_xls if path.lower().endswith(".xls") else read_xlsx)(path)
json.dump({"sheet": name, "cells": cells}, sys.stdout, ensure_ascii=False)
