"""Writes a synthetic School Form 1 register for the reader's tests.

usage: make_register.py KIND OUT
  xlsx       python3-openpyxl, dates as date cells
  xls        python3-xlwt, 1900 date system
  xls1904    python3-xlwt, 1904 date system
  formulas   python3-openpyxl with formulas and no stored results (LibreOffice computes them
             when it converts the file)

Run with Debian's /usr/bin/python3. The layout follows the register that LIS issues: title in
rows 1-3, the school header in rows 3-5, captions in rows 5-6, 25 boys, TOTAL MALE, 25 girls,
TOTAL FEMALE, COMBINED and a footer.
"""
import datetime
import sys

SURNAMES = ["DELA CRUZ", "SANTOS", "REYES", "GARCÍA", "PEÑA", "DE LA PAZ", "O'BRIEN", "MENDOZA",
            "BAUTISTA", "VILLANUEVA", "NUÑEZ", "CASTILLO", "RAMOS", "AQUINO", "TORRES"]
GIVEN_M = ["JUAN", "JOSÉ", "MIGUEL", "ANDRES", "PAOLO", "CARLO", "RAFAEL", "NIÑO", "MARK", "JOHN PAUL"]
GIVEN_F = ["MARIA", "ANA", "LUZ", "ROSALINDA", "ANNE-MARIE", "MA. CRISTINA", "JOY", "CLARISSE", "BEA", "LIZA"]
MIDDLE = ["SANTOS", "REYES", "CRUZ", "LOPEZ", "GOMEZ"]


def learners():
    """(sex, name, lrn, birth, age, house, barangay, city, province, father, mother) rows."""
    rows = []
    for sex, given in (("M", GIVEN_M), ("F", GIVEN_F)):
        for i in range(25):
            n = len(rows)
            name = "%s, %s, %s" % (SURNAMES[n % len(SURNAMES)], given[i % len(given)], MIDDLE[i % len(MIDDLE)])
            if n == 3:
                name = "DELA CRUZ, JUAN, JR., SANTOS"
            lrn = 136900010001 + n
            birth = datetime.date(2019, 1 + n % 12, 1 + (n * 7) % 28)
            rows.append((sex, name, lrn, birth, 5 + n % 2, "PUROK %d" % (1 + n % 7), "MABINI", "LIPA CITY",
                         "BATANGAS", "%s, PEDRO" % SURNAMES[n % len(SURNAMES)], "SANTOS, MARIA, REYES"))
    return rows


def cells(formulas=False):
    """Yields (row from 1, column from 0, value, number format or None)."""
    yield 1, 0, "School Form 1 (SF 1) School Register", None
    yield 2, 0, "(This replaced Form 1, Master List & STS Form 2-Family Background and Profile)", None
    yield 3, 2, "School ID", None
    yield 3, 4, 136900, None
    yield 3, 6, "Region", None
    yield 3, 8, "Region IV-A", None
    yield 3, 10, "Division", None
    yield 3, 12, "Batangas", None
    yield 3, 15, "District", None
    yield 4, 2, "School Name", None
    yield 4, 4, "Mabini Elementary School", None
    yield 4, 10, "School Year", None
    yield 4, 12, "2024 - 2025", None
    yield 4, 15, "Grade Level", None
    yield 4, 17, "Kindergarten", None
    yield 4, 19, "Section", None
    yield 4, 21, "Sampaguita", None
    captions = {0: "LRN", 2: "NAME\n(Last Name, First Name, Middle Name)", 6: "Sex (M/F)",
                7: "BIRTH DATE (mm/dd/yyyy)", 9: "AGE as of 1st Friday June", 15: "House #/ Street/ Sitio/ Purok",
                17: "Barangay", 20: "Municipality/ City", 22: "Province", 27: "FATHER'S NAME",
                31: "MOTHER'S MAIDEN NAME"}
    for col, text in captions.items():
        yield 5, col, text, None
    yield 6, 27, "(Last Name, First Name, Middle Name)", None
    row = 7
    for n, (sex, name, lrn, birth, age, house, brgy, city, prov, father, mother) in enumerate(learners()):
        if n == 25:
            yield row, 2, "<=== TOTAL MALE", None
            yield row, 6, 25, None
            row += 1
        yield row, 0, lrn, "0"
        yield row, 2, name, None
        yield row, 6, sex, None
        if n % 5 == 1:
            yield row, 7, "%d/%d/%d" % (birth.month, birth.day, birth.year), None
        else:
            yield row, 7, birth, "m/d/yyyy" if n % 2 else "yyyy-mm-dd"
        if formulas and n % 3 == 0:
            yield row, 9, "=2+%d" % (age - 2), None
        else:
            yield row, 9, age, None
        yield row, 15, house, None
        yield row, 17, brgy, None
        yield row, 20, city, None
        yield row, 22, prov, None
        yield row, 27, father, None
        yield row, 31, mother, None
        row += 1
    yield row, 2, "<=== TOTAL FEMALE", None
    yield row, 6, 25, None
    yield row + 1, 2, "<=== COMBINED", None
    yield row + 1, 6, 50, None
    # Cells of the other kinds a register may hold.
    yield row + 3, 2, "Prepared by:", None
    yield row + 3, 6, 1.5, None
    yield row + 3, 7, 0.1, None
    yield row + 3, 9, 1 / 3, None
    yield row + 3, 10, True, None
    yield row + 3, 11, 12.0, None
    yield row + 3, 12, -3, None
    yield row + 3, 13, "   ", None
    yield row + 3, 14, datetime.time(13, 30) if not formulas else 0.5, "h:mm" if not formulas else "h:mm"
    yield row + 3, 15, 1e20, None
    if formulas:
        yield row + 4, 2, "=A7*1", None          # a number result
        yield row + 4, 3, '="Ma"&"bini"', None   # a text result
        yield row + 4, 4, "=1/0", None           # an error result
        yield row + 4, 5, "=1=1", None           # a boolean result
        yield row + 4, 6, '=""', None            # an empty text result
        yield row + 4, 7, "=H8", None            # a date through a formula
        yield row + 4, 8, "=" + "&".join('"%s"' % ("x" * 200) for _ in range(60)), None  # a long text result


def write_xlsx(out, formulas):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "SF1"
    for row, col, value, fmt in cells(formulas):
        c = ws.cell(row=row, column=col + 1, value=value)
        if fmt:
            c.number_format = fmt
    wb.create_sheet("Other").cell(row=1, column=1, value="not read")
    wb.save(out)


def write_xls(out, date1904):
    import xlwt
    wb = xlwt.Workbook(encoding="utf-8")
    wb.dates_1904 = date1904
    ws = wb.add_sheet("SF1")
    styles = {}
    for row, col, value, fmt in cells():
        if isinstance(value, datetime.time):
            value = datetime.datetime.combine(datetime.date(1900, 1, 1), value) - datetime.datetime(1900, 1, 1)
            value = value.total_seconds() / 86400
        if fmt:
            style = styles.setdefault(fmt, xlwt.easyxf(num_format_str=fmt))
            ws.write(row - 1, col, value, style)
        else:
            ws.write(row - 1, col, value)
    wb.add_sheet("Other").write(0, 0, "not read")
    wb.save(out)


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "xlsx":
        write_xlsx(out, False)
    elif kind == "formulas":
        write_xlsx(out, True)
    elif kind in ("xls", "xls1904"):
        write_xls(out, kind == "xls1904")
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
