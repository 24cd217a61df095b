"""A second, independent writer of the consolidated summary worksheet and the workbook styles.

Written from the description of the workbook, not from the C++ code, so that the two can be
compared byte for byte. Reads {"payload": ..., "package": path} as JSON on standard input,
opens the package with zipfile and prints one line per finding; "OK" alone when everything
matches.
"""
import json
import sys
import zipfile

TICK = "\u2713"
DASH = "\u2014"
SHORT = {"gm": "GM", "fm": "FM", "sh": "SH", "rl": "RL", "el": "EL", "cg": "CG", "se": "SE"}
BAND_CODE = {"significant": "SD", "slight": "SL", "average": "AV", "slightlyAdv": "SA", "highlyAdv": "HA"}
BANDS = [
    ("significant", "Suggest Significant Delay in Overall Development"),
    ("slight", "Suggest Slight Delay in Overall Development"),
    ("average", "Average Overall Development"),
    ("slightlyAdv", "Suggest Slightly Advanced Development"),
    ("highlyAdv", "Suggest Highly Advanced Development"),
]
S_PLAIN, S_BOLD, S_TITLE, S_SMALL, S_HEAD, S_CELL, S_TEXT, S_TOTALC, S_TOTALL, S_NOTE, S_HEADL, S_SHADED = range(12)
NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'


def text_form(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "True" if v else "False"
    return v if isinstance(v, str) else repr(v) if isinstance(v, float) else str(v)


def x(v):
    s = "".join(c for c in text_form(v)
                if c in "\t\n\r" or 0x20 <= ord(c) <= 0xD7FF or 0xE000 <= ord(c) <= 0xFFFD)
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def col(n):
    s = ""
    while n > 0:
        n, r = divmod(n - 1, 26)
        s = chr(65 + r) + s
    return s


class Sheet:
    def __init__(self, name, widths=None, landscape=True):
        self.name = name[:31]
        self.widths = list(widths or [])
        self.landscape = landscape
        self.rows = []
        self.merges = []
        self.freeze = None

    def add(self, cells=(), height=None):
        self.rows.append((list(cells), height))
        return len(self.rows)

    def blank(self, height=None):
        return self.add([], height)

    def merge(self, r1, c1, r2, c2):
        self.merges.append("%s%d:%s%d" % (col(c1), r1, col(c2), r2))

    def banner(self, text, style, ncols, height=None):
        r = self.add([(text, style)], height)
        if ncols > 1:
            self.merge(r, 1, r, ncols)
        return r

    def xml(self, selected=True):
        out = [DECL, "\n", '<worksheet xmlns="%s">' % NS, '<sheetPr><pageSetUpPr fitToPage="1"/></sheetPr>',
               '<dimension ref="A1:%s%d"/>' % (col(max(len(self.widths), 1)), max(len(self.rows), 1)),
               '<sheetViews><sheetView %sworkbookViewId="0" zoomScale="85">' % ('tabSelected="1" ' if selected else "")]
        if self.freeze is not None:
            fr, fc = self.freeze
            first = "%s%d" % (col(fc + 1), fr + 1)
            out.append('<pane xSplit="%d" ySplit="%d" topLeftCell="%s" activePane="bottomRight" state="frozen"/>'
                       % (fc, fr, first))
            out.append('<selection pane="bottomRight" activeCell="%s" sqref="%s"/>' % (first, first))
        out.append('</sheetView></sheetViews><sheetFormatPr defaultRowHeight="15"/>')
        if self.widths:
            out.append("<cols>")
            for i, w in enumerate(self.widths, 1):
                out.append('<col min="%d" max="%d" width="%s" customWidth="1"/>' % (i, i, text_form(w)))
            out.append("</cols>")
        out.append("<sheetData>")
        for r, (cells, height) in enumerate(self.rows, 1):
            if not cells and height is None:
                out.append('<row r="%d"/>' % r)
                continue
            out.append('<row r="%d"' % r)
            if height:
                out.append(' ht="%s" customHeight="1"' % text_form(height))
            out.append(">")
            for k, cell in enumerate(cells, 1):
                value, style = cell if isinstance(cell, tuple) else (cell, S_CELL)
                ref = "%s%d" % (col(k), r)
                if value is None or value == "":
                    if style != S_PLAIN:
                        out.append('<c r="%s" s="%d"/>' % (ref, style))
                    continue
                if isinstance(value, bool):
                    value = TICK if value else ""
                if isinstance(value, (int, float)) and not isinstance(value, bool):
                    out.append('<c r="%s" s="%d"><v>%s</v></c>' % (ref, style, text_form(value)))
                else:
                    out.append('<c r="%s" s="%d" t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>'
                               % (ref, style, x(value)))
            out.append("</row>")
        out.append("</sheetData>")
        if self.merges:
            out.append('<mergeCells count="%d">' % len(self.merges))
            out.extend('<mergeCell ref="%s"/>' % m for m in self.merges)
            out.append("</mergeCells>")
        out.append('<pageMargins left="0.3" right="0.3" top="0.4" bottom="0.4" header="0.2" footer="0.2"/>')
        out.append('<pageSetup paperSize="9" orientation="%s" fitToWidth="1" fitToHeight="0"/>'
                   % ("landscape" if self.landscape else "portrait"))
        out.append("</worksheet>")
        return "".join(out)


def styles():
    def font(b, sz, rgb):
        return "<font>%s<sz val=\"%d\"/>%s<name val=\"Calibri\"/><family val=\"2\"/></font>" % (
            "<b/>" if b else "", sz, '<color rgb="%s"/>' % rgb if rgb else "")

    fonts = [font(False, 11, None), font(True, 11, None), font(True, 14, "FF16202E"),
             font(False, 9, "FF5A6B80"), font(True, 10, None), font(False, 10, None)]
    fills = ['<fill><patternFill patternType="none"/></fill>', '<fill><patternFill patternType="gray125"/></fill>']
    fills += ['<fill><patternFill patternType="solid"><fgColor rgb="%s"/><bgColor indexed="64"/></patternFill></fill>' % c
              for c in ("FFE8EEF7", "FFF1F4F9", "FFFDF3DC")]
    side = '<%s style="thin"><color rgb="FFB6C2D2"/></%s>'
    borders = ["<border><left/><right/><top/><bottom/><diagonal/></border>",
               "<border>" + "".join(side % (s, s) for s in ("left", "right", "top", "bottom")) + "<diagonal/></border>"]
    table = [  # font, fill, border, applies, horizontal, wrap
        (0, 0, 0, "", None, False), (1, 0, 0, "F", None, False), (2, 0, 0, "F", None, False),
        (3, 0, 0, "F", None, False), (4, 2, 1, "FLBA", "center", True), (5, 0, 1, "FBA", "center", False),
        (5, 0, 1, "FBA", "left", True), (4, 3, 1, "FLBA", "center", False), (4, 3, 1, "FLBA", "left", True),
        (5, 4, 1, "FLBA", "left", True), (4, 2, 1, "FLBA", "left", True), (5, 3, 1, "FLBA", "center", False)]
    xfs = []
    for f, fi, b, applies, h, wrap in table:
        a = '<xf numFmtId="0" fontId="%d" fillId="%d" borderId="%d" xfId="0"' % (f, fi, b)
        for letter, name in (("F", "applyFont"), ("L", "applyFill"), ("B", "applyBorder"), ("A", "applyAlignment")):
            if letter in applies:
                a += ' %s="1"' % name
        if h:
            a += '><alignment horizontal="%s" vertical="center"%s/></xf>' % (h, ' wrapText="1"' if wrap else "")
        else:
            a += "/>"
        xfs.append(a)
    lines = [DECL, '<styleSheet xmlns="%s">' % NS, '<fonts count="6">'] + fonts + ["</fonts>", '<fills count="5">']
    lines += fills + ["</fills>", '<borders count="2">'] + borders + ["</borders>"]
    lines += ['<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>']
    lines += ['<cellXfs count="12">'] + xfs + ["</cellXfs>"]
    lines += ['<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>', "</styleSheet>"]
    return "\n".join(lines)


def get(d, k, default):
    v = (d or {}).get(k)
    return v if v else default


def strip(v):
    return (v or "").strip()


def periods(payload):
    out = [{"key": p["key"], "label": p.get("label") or p["key"]} for p in get(payload, "periods", []) if p.get("key")]
    return out or [{"key": "bosy", "label": "BoSY"}, {"key": "eosy", "label": "EoSY"}]


def last_first(p):
    last, first, middle = strip(p.get("lastName")), strip(p.get("firstName")), strip(p.get("middleName"))
    given = " ".join(s for s in (first, middle[:1] + "." if middle else "") if s)
    return "%s, %s" % (last, given) if last and given else last or given


def header_lines(school, section, title):
    place = [strip(school.get("region")), strip(school.get("division"))]
    if strip(school.get("district")):
        place.append("District of " + strip(school.get("district")))
    name, year = strip(school.get("school")), strip(school.get("schoolYear"))
    line3 = (name + "  \u00b7  S.Y. " + year if name else "S.Y. " + year) if year else name
    cls = [strip(section.get("name"))]
    if strip(school.get("teacher")):
        cls.append("Teacher: " + strip(school.get("teacher")))
    return [title, " \u00b7 ".join(s for s in place if s), line3, " \u00b7 ".join(s for s in cls if s)]


def sheet_header(sheet, payload, title, ncols):
    lines = header_lines(get(payload, "school", {}), get(payload, "section", {}), title)
    sheet.banner(lines[0], S_TITLE, ncols, 21)
    for line in lines[1:]:
        if line:
            sheet.banner(line, S_SMALL, ncols)
    if payload.get("draft"):
        sheet.banner("DRAFT NORM TABLES - the scores below are placeholders, not the official DepEd conversion "
                     "tables. Not for submission.", S_NOTE, ncols)
    sheet.blank()


def notes_block(sheet, pupils, pers, ncols):
    notes = []
    for p in pupils:
        for per in pers:
            s = get(get(p, "summaries", {}), per["key"], {})
            for note in get(s, "notes", []):
                notes.append("%s (%s): %s" % (last_first(p), per["label"], note))
    if not notes:
        return
    sheet.blank()
    sheet.banner("Notes on this assessment", S_BOLD, ncols)
    for n in notes:
        r = sheet.add([(n, S_NOTE)])
        sheet.merge(r, 1, r, min(ncols, 12))


def std_value(s):
    if s.get("exact") and s.get("standard") is not None:
        return s["standard"]
    t = s.get("standardText") or ("" if s.get("standard") is None else text_form(s["standard"]))
    return t or DASH


def consolidated(payload):
    doms, pupils, pers = get(payload, "domains", []), get(payload, "pupils", []), periods(payload)
    D = len(doms)
    ncols = 4 + len(pers) * (D + 4)
    widths = [5, 30, 15, 6]
    for _ in pers:
        widths += [9] + [5] * D + [7, 10, 34]
    sh = Sheet("Consolidated", widths)
    sheet_header(sh, payload, "Class Consolidated Summary", ncols)
    h1 = [("No.", S_HEAD), ("Name of Pupil", S_HEAD), ("LRN", S_HEAD), ("Sex", S_HEAD)]
    h2 = [("", S_HEAD)] * 4
    for per in pers:
        h1 += [(per["label"], S_HEAD)] + [("", S_HEAD)] * (D + 3)
        h2 += [("Age", S_HEAD)] + [(SHORT.get(d["key"], d["key"]), S_HEAD) for d in doms]
        h2 += [("Sum", S_HEAD), ("Std", S_HEAD), ("Interpretation", S_HEAD)]
    r = sh.add(h1, 16)
    sh.add(h2, 28)
    for c in range(1, 5):
        sh.merge(r, c, r + 1, c)
    c = 5
    for _ in pers:
        sh.merge(r, c, r, c + D + 3)
        c += D + 4
    sh.freeze = (r + 1, 2)
    counts = {per["key"]: {} for per in pers}
    missing = {per["key"]: 0 for per in pers}
    for n, p in enumerate(pupils, 1):
        row = [(n, S_CELL), (last_first(p), S_TEXT), (p.get("lrn") or "", S_CELL), (p.get("sex") or "", S_CELL)]
        for per in pers:
            s = get(get(p, "summaries", {}), per["key"], {})
            row.append((s.get("ageLabel") or DASH, S_CELL))
            for d in doms:
                ds = get(get(s, "domains", {}), d["key"], {})
                row.append((ds["scaled"] if ds.get("ok") else DASH, S_CELL))
            row.append((DASH if s.get("sumScaled") is None else s["sumScaled"], S_SHADED))
            row.append((std_value(s), S_SHADED))
            row.append((get(s, "interpretation", {}).get("label") or DASH, S_TEXT))
            key = get(s, "interpretation", {}).get("key")
            if key:
                counts[per["key"]][key] = counts[per["key"]].get(key, 0) + 1
            else:
                missing[per["key"]] += 1
        sh.add(row)
    sh.blank()

    def tally(label, style, values):
        t = sh.add([(label, style)] + [("", style)] * 3 + values)
        sh.merge(t, 1, t, 4)

    tally("How many pupils fall in each band", S_HEAD, [(per["label"], S_HEAD) for per in pers])
    for key, text in BANDS:
        tally("%s  %s  %s" % (BAND_CODE[key], DASH, text), S_TEXT,
              [(counts[per["key"]].get(key, 0), S_CELL) for per in pers])
    tally("Not assessed / outside the table", S_TEXT, [(missing[per["key"]], S_CELL) for per in pers])
    tally("Total pupils", S_TOTALL, [(len(pupils), S_TOTALC) for per in pers])
    notes_block(sh, pupils, pers, ncols)
    return sh


def main():
    req = json.load(sys.stdin)
    findings = []
    with zipfile.ZipFile(req["package"]) as z:
        infos = z.infolist()
        for info in infos:
            if info.date_time != (2026, 1, 1, 0, 0, 0):
                findings.append("%s dated %r" % (info.filename, info.date_time))
            if info.compress_type != zipfile.ZIP_DEFLATED:
                findings.append("%s not deflated" % info.filename)
            if info.external_attr != 0o600 << 16:
                findings.append("%s attributes %x" % (info.filename, info.external_attr))
        if z.read("xl/styles.xml") != styles().encode("utf-8"):
            findings.append("styles differ")
        mine = consolidated(req["payload"]).xml(True).encode("utf-8")
        theirs = z.read("xl/worksheets/sheet1.xml")
        if mine != theirs:
            i = next((k for k in range(min(len(mine), len(theirs))) if mine[k] != theirs[k]), min(len(mine), len(theirs)))
            findings.append("sheet1 differs at byte %d: reference %r, package %r" % (i, mine[i - 40:i + 60], theirs[i - 40:i + 60]))
    print("\n".join(findings) or "OK")


if __name__ == "__main__":
    main()
