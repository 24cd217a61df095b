"""Writes registers of 1,994 learners whose cells hold much text, for the reader's text budget.

usage: make_wordy_register.py OUTDIR

Run with Debian's /usr/bin/python3. Writes, each as .xlsx (python3-openpyxl) and .xls
(python3-xlwt):
  within    a long address per learner, all of it well inside the budget
  unique    a longer address per learner, each its own text: past the budget
  repeated  one long address that every learner shares: past the budget
  head      short learner rows under title rows full of long text: past the budget
"""
import os
import sys

ROWS = range(7, 2001)
STREET = "SITIO MALIGAYA, PUROK 3, "


def street(n, length):
    text = "%d %s" % (n, STREET)
    return (text * (length // len(text) + 1))[:length]


def cells(kind):
    """Yields (row from 1, column from 0, text)."""
    yield 1, 0, "School Form 1 (SF 1) School Register"
    if kind == "head":
        for row in (1, 2):
            for col in range(40, 170):
                yield row, col, "SCHOOL FORM 1 " * 2340
    yield 5, 2, "NAME"
    yield 5, 6, "Sex (M/F)"
    yield 5, 15, "House #/ Street/ Sitio/ Purok"
    for n, row in enumerate(ROWS):
        yield row, 2, "LEARNER %d, JUAN, SANTOS" % n
        yield row, 6, "M"
        if kind == "within":
            yield row, 15, street(n, 3000)
        elif kind == "unique":
            yield row, 15, street(n, 5000)
        elif kind == "repeated":
            yield row, 15, street(0, 5000)


def write_xlsx(kind, out):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "SF1"
    for row, col, text in cells(kind):
        ws.cell(row=row, column=col + 1, value=text)
    wb.save(out)


def write_xls(kind, out):
    import xlwt
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("SF1")
    for row, col, text in cells(kind):
        ws.write(row - 1, col, text)
    wb.save(out)


def main():
    out = sys.argv[1]
    for kind in ("within", "unique", "repeated", "head"):
        write_xlsx(kind, os.path.join(out, kind + ".xlsx"))
        write_xls(kind, os.path.join(out, kind + ".xls"))


if __name__ == "__main__":
    main()
