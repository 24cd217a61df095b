"""A second, independent writer of the three Word documents (booklet, consolidated summary,
progress report) and of their package parts.

Written from the description of the documents, not from the C++ code, so that the two can be
compared byte for byte. Reads {"payload": ..., "packages": {kind: path}} as JSON on standard
input, opens each package with zipfile and prints one line per finding; "OK" alone when every
part of every package matches.
"""
import json
import sys
import zipfile

TICK = "\u2713"
DASH = "\u2014"
DOT = " \u00b7 "
SHORT = {"gm": "GM", "fm": "FM", "sh": "SH", "rl": "RL", "el": "EL", "cg": "CG", "se": "SE"}
BAND_CODE = {"significant": "SD", "slight": "SL", "average": "AV", "slightlyAdv": "SA", "highlyAdv": "HA"}
DELAYED = ("significant", "slight")
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September",
          "October", "November", "December"]
BANDS = [
    ("significant", "Suggest Significant Delay in Overall Development"),
    ("slight", "Suggest Slight Delay in Overall Development"),
    ("average", "Average Overall Development"),
    ("slightlyAdv", "Suggest Slightly Advanced Development"),
    ("highlyAdv", "Suggest Highly Advanced Development"),
]
LEGEND = [
    ("69 and below", "Suggest Significant Delay in Overall Development"),
    ("70 - 79", "Suggest Slight Delay in Overall Development"),
    ("80 - 119", "Average Overall Development"),
    ("120 - 129", "Suggest Slightly Advanced Development"),
    ("130 and above", "Suggest Highly Advanced Development"),
]
A4_W, A4_H, MARGIN = 11906, 16838, 720
USABLE_PORTRAIT = A4_W - 2 * MARGIN
USABLE_LANDSCAPE = A4_H - 2 * MARGIN
HEAD, TOTAL = "E8EEF7", "F1F4F9"
GREY, AMBER = "5A6B80", "9A6B00"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
DOCX_STYLES = "\n".join([
    DECL,
    '<w:styles xmlns:w="%s">' % W_NS,
    "<w:docDefaults>",
    '<w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>'
    '<w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:rPrDefault>',
    '<w:pPrDefault><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:pPrDefault>',
    "</w:docDefaults>",
    '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>',
    "</w:styles>",
])


# ---- values -------------------------------------------------------------------------------

def empty(v):
    return v is None or v is False or v == 0 or v == "" or v == [] or v == {}


def text_form(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "True" if v else "False"
    if isinstance(v, float):
        return repr(v)
    return v if isinstance(v, str) else str(v)


def obj(v):
    """A container: empty reads as {}, another kind is an error."""
    if empty(v):
        return {}
    if not isinstance(v, dict):
        raise ValueError("not an object")
    return v


def lst(v):
    if empty(v):
        return []
    if not isinstance(v, list):
        raise ValueError("not a list")
    return v


def trimmed(record, key):
    v = record.get(key)
    if empty(v):
        return ""
    if not isinstance(v, str):
        raise ValueError("not text")
    return v.strip()


def x(v):
    s = "".join(c for c in text_form(v)
                if c in "\t\n\r" or 0x20 <= ord(c) <= 0xD7FF or 0xE000 <= ord(c) <= 0xFFFD)
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def periods_of(payload):
    out = []
    for entry in lst(payload.get("periods")):
        if not isinstance(entry, dict):
            raise ValueError("period")
        if empty(entry.get("key")):
            continue
        out.append({"key": entry["key"], "label": entry["key"] if empty(entry.get("label")) else entry["label"]})
    return out or [{"key": "bosy", "label": "BoSY"}, {"key": "eosy", "label": "EoSY"}]


def at(record, key):
    return record.get(key) if isinstance(key, str) else None


def long_date(v):
    s = "" if empty(v) else text_form(v).strip()
    if len(s) == 10 and s[4] == "-" and s[7] == "-":
        try:
            y, m, d = int(s[0:4]), int(s[5:7]), int(s[8:10])
        except ValueError:
            return s
        if 1 <= m <= 12:
            return "%s %d, %d" % (MONTHS[m - 1], d, y)
    return s


def full_name(pupil):
    return " ".join(n for n in (trimmed(pupil, "firstName"), trimmed(pupil, "middleName"),
                                trimmed(pupil, "lastName")) if n)


def last_first(pupil):
    last, first, middle = trimmed(pupil, "lastName"), trimmed(pupil, "firstName"), trimmed(pupil, "middleName")
    rest = " ".join(p for p in (first, middle[:1] + "." if middle else "") if p)
    if last and rest:
        return last + ", " + rest
    return last or rest


def std_text(summary):
    if not empty(summary.get("standardText")):
        return summary["standardText"]
    st = summary.get("standard")
    return "" if st is None else text_form(st)


def interp_label(summary):
    label = obj(summary.get("interpretation")).get("label")
    return "" if empty(label) else label


def band_code(summary):
    key = obj(summary.get("interpretation")).get("key")
    return BAND_CODE.get(key, "") if isinstance(key, str) else ""


def header_lines(school, section, title):
    place = [trimmed(school, "region"), trimmed(school, "division")]
    if trimmed(school, "district"):
        place.append("District of " + trimmed(school, "district"))
    name, year = trimmed(school, "school"), trimmed(school, "schoolYear")
    if year:
        school_line = name + "  \u00b7  S.Y. " + year if name else "S.Y. " + year
    else:
        school_line = name
    cls = [trimmed(section, "name")]
    if trimmed(school, "teacher"):
        cls.append("Teacher: " + trimmed(school, "teacher"))
    return [title, DOT.join(p for p in place if p), school_line, DOT.join(p for p in cls if p)]


def short(key):
    return SHORT[key] if isinstance(key, str) and key in SHORT else text_form(key)


def or_blank(v):
    return " " if empty(v) else text_form(v)


def diff(b, a):
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or isinstance(a, bool) or isinstance(b, bool):
        raise ValueError("not a number")
    return b - a


# ---- the document writer ----------------------------------------------------------------

def run(text, bold=False, italic=False, size=20, color=None):
    props = ("<w:b/>" if bold else "") + ("<w:i/>" if italic else "")
    if color:
        props += '<w:color w:val="%s"/>' % color
    props += '<w:sz w:val="%d"/><w:szCs w:val="%d"/>' % (size, size)
    return '<w:r><w:rPr>%s</w:rPr><w:t xml:space="preserve">%s</w:t></w:r>' % (props, x(text))


def p(text="", bold=False, italic=False, size=20, align=None, after=0, before=0, color=None, page_break=False):
    props = ""
    if before or after:
        props += '<w:spacing w:before="%d" w:after="%d"/>' % (before, after)
    if align:
        props += '<w:jc w:val="%s"/>' % align
    out = "<w:p>" + ("<w:pPr>%s</w:pPr>" % props if props else "")
    if page_break:
        out += '<w:r><w:br w:type="page"/></w:r>'
    if not (isinstance(text, str) and text == ""):
        out += run(text, bold, italic, size, color)
    return out + "</w:p>"


def tc(cell, width):
    if not isinstance(cell, dict):
        cell = {"t": cell}
    props = '<w:tcW w:w="%d" w:type="dxa"/>' % width
    if cell.get("span", 1) > 1:
        props += '<w:gridSpan w:val="%d"/>' % cell["span"]
    if cell.get("fill"):
        props += '<w:shd w:val="clear" w:color="auto" w:fill="%s"/>' % cell["fill"]
    props += '<w:vAlign w:val="center"/>'
    para = p(cell.get("t", ""), bold=cell.get("b", False), italic=cell.get("i", False), size=cell.get("sz", 18),
             align=cell.get("align", "center"), color=cell.get("color"))
    return "<w:tc><w:tcPr>%s</w:tcPr>%s</w:tc>" % (props, para)


def tbl(grid, rows, header_rows=1):
    out = '<w:tbl><w:tblPr><w:tblW w:w="%d" w:type="dxa"/><w:tblBorders>' % sum(grid)
    for side in ("top", "left", "bottom", "right", "insideH", "insideV"):
        out += '<w:%s w:val="single" w:sz="4" w:space="0" w:color="9AA7B8"/>' % side
    out += ('</w:tblBorders><w:tblLayout w:type="fixed"/><w:tblCellMar><w:left w:w="60" w:type="dxa"/>'
            '<w:right w:w="60" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>')
    out += "".join('<w:gridCol w:w="%d"/>' % g for g in grid) + "</w:tblGrid>"
    for n, row in enumerate(rows):
        out += "<w:tr>" + ("<w:trPr><w:tblHeader/></w:trPr>" if n < header_rows else "")
        cursor = 0
        for cell in row:
            span = cell.get("span", 1) if isinstance(cell, dict) else 1
            width = sum(grid[cursor:cursor + span])
            out += tc(cell, width or grid[-1])
            cursor += span
        out += "</w:tr>"
    return out + "</w:tbl>"


def fit(grid, total):
    scale = float(total) / float(sum(grid))
    out = [int(w * scale) for w in grid]
    out[-1] += total - sum(out)
    return out


def package(body, landscape=False):
    size = ('<w:pgSz w:w="%d" w:h="%d" w:orient="landscape"/>' % (A4_H, A4_W) if landscape
            else '<w:pgSz w:w="%d" w:h="%d"/>' % (A4_W, A4_H))
    sect = ('<w:sectPr>%s<w:pgMar w:top="%d" w:right="%d" w:bottom="%d" w:left="%d" w:header="360" '
            'w:footer="360" w:gutter="0"/></w:sectPr>' % (size, MARGIN, MARGIN, MARGIN, MARGIN))
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    return [
        ("[Content_Types].xml", DECL + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
         'wordprocessingml.document.main+xml"/>'
         '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.'
         'wordprocessingml.styles+xml"/></Types>'),
        ("_rels/.rels", DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
         '<Relationship Id="rId1" Type="%sofficeDocument" Target="word/document.xml"/></Relationships>' % rel),
        ("word/_rels/document.xml.rels", DECL + '<Relationships xmlns="http://schemas.openxmlformats.org/package/'
         '2006/relationships"><Relationship Id="rId1" Type="%sstyles" Target="styles.xml"/></Relationships>' % rel),
        ("word/styles.xml", DOCX_STYLES),
        ("word/document.xml", DECL + '\n<w:document xmlns:w="%s"><w:body>%s%s</w:body></w:document>' % (W_NS, body, sect)),
    ]


# ---- report pieces ----------------------------------------------------------------------

def doc_header(payload, title, subtitle=""):
    school, section = obj(payload.get("school")), obj(payload.get("section"))
    lines = header_lines(school, section, title)
    out = p(lines[1], size=17, align="center", color=GREY)
    out += p(lines[2], bold=True, size=19, align="center")
    out += p(lines[0], bold=True, size=26, align="center", before=80)
    out += p(lines[3] + (DOT + subtitle if subtitle else ""), size=18, align="center", color=GREY, after=140)
    if payload.get("draft"):
        out += p("DRAFT NORM TABLES - the scores below are placeholders, not the official DepEd conversion "
                 "tables. Not for submission.", bold=True, size=17, align="center", color=AMBER, after=120)
    return out


def doc_legend():
    names = ["Significant Delay", "Slight Delay", "Average", "Slightly Advanced", "Highly Advanced"]
    codes = ["SD", "SL", "AV", "SA", "HA"]
    text = "Interpretation:  " + "   \u00b7   ".join("%s = %s" % cn for cn in zip(codes, names))
    text += "   \u00b7   %s = not assessed or outside the table" % DASH
    return p(text, size=16, color=GREY, before=100)


def doc_notes(pupils, periods):
    lines = []
    for pupil in pupils:
        sums = obj(pupil.get("summaries"))
        for per in periods:
            for note in lst(obj(at(sums, per["key"])).get("notes")):
                lines.append("%s (%s): %s" % (last_first(pupil), text_form(per["label"]), text_form(note)))
    if not lines:
        return ""
    return (p("Notes on this assessment", bold=True, size=18, before=160, after=40)
            + "".join(p(line, size=16, after=20) for line in lines))


def doc_signatures(payload):
    school = obj(payload.get("school"))
    half = USABLE_LANDSCAPE // 2
    rows = [[{"t": trimmed(school, "teacher") or " ", "b": True}, {"t": trimmed(school, "principal") or " ", "b": True}],
            [{"t": "Teacher", "sz": 16, "color": GREY}, {"t": "Principal", "sz": 16, "color": GREY}]]
    return p() + p() + tbl([half, USABLE_LANDSCAPE - half], rows, header_rows=0)


# ---- consolidated summary ------------------------------------------------------------------

def consolidated_doc(payload):
    domains, pupils, periods = lst(payload.get("domains")), lst(payload.get("pupils")), periods_of(payload)
    D = len(domains)
    rel = [22, 120]
    for _ in periods:
        rel += [30] + [22] * D + [28, 34, 40]
    grid = fit(rel, USABLE_LANDSCAPE)
    h = {"b": True, "fill": HEAD}
    row1 = [dict(h, t="No."), dict(h, t="Name of Pupil")]
    row2 = [{"t": "", "fill": HEAD}, {"t": "", "fill": HEAD}]
    for per in periods:
        row1.append(dict(h, t=text_form(per["label"]), span=D + 4))
        row2.append(dict(h, t="Age", sz=15))
        row2 += [dict(h, t=short(d.get("key")), sz=15) for d in domains]
        row2 += [dict(h, t=t, sz=15) for t in ("Sum", "Std", "Interp")]
    rows = [row1, row2]
    counts = [dict() for _ in periods]
    missing = [0 for _ in periods]
    for n, pupil in enumerate(pupils, 1):
        row = [{"t": str(n), "sz": 15}, {"t": last_first(pupil), "align": "left", "sz": 16}]
        sums = obj(pupil.get("summaries"))
        for k, per in enumerate(periods):
            s = obj(at(sums, per["key"]))
            row.append({"t": DASH if empty(s.get("ageLabel")) else text_form(s["ageLabel"]), "sz": 15})
            scores = obj(s.get("domains"))
            for d in domains:
                score = obj(at(scores, d.get("key")))
                if empty(score.get("ok")):
                    row.append({"t": DASH, "sz": 15})
                else:
                    if score.get("scaled") is None:
                        raise ValueError("scaled missing")
                    row.append({"t": text_form(score["scaled"]), "sz": 15})
            total = {"sz": 15, "fill": TOTAL, "b": True}
            row.append(dict(total, t=DASH if s.get("sumScaled") is None else text_form(s["sumScaled"])))
            row.append(dict(total, t=std_text(s) or DASH))
            row.append({"t": band_code(s) or DASH, "sz": 15})
            key = obj(s.get("interpretation")).get("key")
            if empty(key):
                missing[k] += 1
            else:
                counts[k][key] = counts[k].get(key, 0) + 1
        rows.append(row)
    tally_grid = fit([260] + [50] * len(periods), USABLE_LANDSCAPE // 2)
    tally = [[{"t": "Interpretation", "b": True, "fill": HEAD, "align": "left"}]
             + [{"t": text_form(per["label"]), "b": True, "fill": HEAD} for per in periods]]
    for key, text in BANDS:
        tally.append([{"t": BAND_CODE[key] + "  " + DASH + "  " + text, "align": "left", "sz": 16}]
                     + [{"t": str(c.get(key, 0)), "sz": 16} for c in counts])
    tally.append([{"t": "Not assessed / outside the table", "align": "left", "sz": 16}]
                 + [{"t": str(m), "sz": 16} for m in missing])
    tally.append([{"t": "Total pupils", "align": "left", "b": True, "fill": TOTAL}]
                 + [{"t": str(len(pupils)), "b": True, "fill": TOTAL} for _ in periods])
    return (doc_header(payload, "Class Consolidated Summary") + tbl(grid, rows, header_rows=2) + doc_legend()
            + p("", before=120) + tbl(tally_grid, tally) + doc_notes(pupils, periods) + doc_signatures(payload))


# ---- progress report ----------------------------------------------------------------------

def progress_doc(payload):
    domains, pupils, periods = lst(payload.get("domains")), lst(payload.get("pupils")), periods_of(payload)
    D = len(domains)
    first, last = periods[0], periods[-1]
    rng = text_form(first["label"]) + " to " + text_form(last["label"])
    rel = [22, 120] + [34, 28] * len(periods) + [42] + [22] * D + [60]
    grid = fit(rel, USABLE_LANDSCAPE)
    h = {"b": True, "fill": HEAD}
    blank = {"t": "", "fill": HEAD}
    row1 = [dict(h, t="No."), dict(h, t="Name of Pupil")]
    row2 = [blank, blank]
    for per in periods:
        row1.append(dict(h, t=text_form(per["label"]), span=2))
        row2 += [dict(h, t="Std", sz=15), dict(h, t="Interp", sz=15)]
    row1 += [dict(h, t="Change in Standard", sz=15), dict(h, t="Change in scaled score, by domain", sz=15, span=D),
             dict(h, t="Note", sz=15)]
    row2 += [blank] + [dict(h, t=short(d.get("key")), sz=15) for d in domains] + [blank]
    rows = [row1, row2]
    t = dict(improved=0, unchanged=0, declined=0, out=0, into=0, nc=0)
    for n, pupil in enumerate(pupils, 1):
        sums = obj(pupil.get("summaries"))
        a, b = obj(at(sums, first["key"])), obj(at(sums, last["key"]))
        comparable = (not empty(a.get("exact")) and not empty(b.get("exact"))
                      and a.get("standard") is not None and b.get("standard") is not None)
        note = "not comparable"
        change = DASH
        if comparable:
            delta = diff(b["standard"], a["standard"])
            if delta > 0:
                change, t["improved"] = "\u25b2 +%d" % delta, t["improved"] + 1
            elif delta < 0:
                change, t["declined"] = "\u25bc %d" % delta, t["declined"] + 1
            else:
                change, t["unchanged"] = "no change", t["unchanged"] + 1
            ka = obj(a.get("interpretation")).get("key")
            kb = obj(b.get("interpretation")).get("key")
            note = ""
            if ka in DELAYED and kb not in DELAYED:
                note, t["out"] = "moved out of delay", t["out"] + 1
            elif ka not in DELAYED and kb in DELAYED:
                note, t["into"] = "moved into delay", t["into"] + 1
        else:
            t["nc"] += 1
        row = [{"t": str(n), "sz": 15}, {"t": last_first(pupil), "align": "left", "sz": 16}]
        for per in periods:
            s = obj(at(sums, per["key"]))
            row += [{"t": std_text(s) or DASH, "sz": 15}, {"t": band_code(s) or DASH, "sz": 15}]
        row.append({"t": change, "sz": 15, "fill": TOTAL, "b": True})
        da, db = obj(a.get("domains")), obj(b.get("domains"))
        for d in domains:
            sa, sb = obj(at(da, d.get("key"))), obj(at(db, d.get("key")))
            if empty(sa.get("ok")) or empty(sb.get("ok")):
                row.append({"t": DASH, "sz": 15})
            else:
                c = diff(sb.get("scaled"), sa.get("scaled"))
                row.append({"t": "+%d" % c if c > 0 else text_form(c), "sz": 15})
        row.append({"t": note, "sz": 15})
        rows.append(row)
    move = [[{"t": "Movement, " + rng, "b": True, "fill": HEAD, "align": "left"}, {"t": "Pupils", "b": True, "fill": HEAD}]]
    for text, key in (("Standard score improved", "improved"), ("Standard score unchanged", "unchanged"),
                      ("Standard score declined", "declined"), ("Moved OUT OF the delay range", "out"),
                      ("Moved INTO the delay range", "into"), ("Not comparable (a period is unscored)", "nc")):
        move.append([{"t": text, "align": "left", "sz": 16}, {"t": str(t[key]), "sz": 16}])
    move.append([{"t": "Total pupils", "align": "left", "b": True, "fill": TOTAL},
                 {"t": str(len(pupils)), "b": True, "fill": TOTAL}])
    return (doc_header(payload, rng + " Progress Report") + tbl(grid, rows, header_rows=2) + doc_legend()
            + p("", before=120) + tbl(fit([260, 50], USABLE_LANDSCAPE // 2), move)
            + doc_notes(pupils, periods) + doc_signatures(payload))


# ---- pupil booklet ------------------------------------------------------------------------

def booklet_doc(payload):
    school, section = obj(payload.get("school")), obj(payload.get("section"))
    domains, pupils, periods = lst(payload.get("domains")), lst(payload.get("pupils")), periods_of(payload)
    W = USABLE_PORTRAIT
    pieces = []
    for n, pupil in enumerate(pupils):
        if not isinstance(pupil, dict):
            raise ValueError("pupil")
        if n:
            pieces.append(p(page_break=True))
        pieces.append(p(DOT.join(v for v in (trimmed(school, "region"), trimmed(school, "division")) if v),
                        size=17, align="center", color=GREY))
        pieces.append(p(trimmed(school, "school"), bold=True, size=19, align="center"))
        pieces.append(p("VUV CHECKLIST \u00b7 KINDERGARTEN", bold=True, size=26, align="center", before=100))
        pieces.append(p("S.Y. " + trimmed(school, "schoolYear") + DOT + trimmed(section, "name"),
                        size=17, align="center", color=GREY, after=160))
        if not empty(payload.get("draft")):
            pieces.append(p("DRAFT NORM TABLES - not an official record.", bold=True, size=17, align="center",
                            color=AMBER, after=120))

        pieces.append(p("Pupil's Socio-Demographic Profile", bold=True, size=22, after=60))
        handed = pupil.get("handedness")
        if empty(handed):
            handed = ""
        elif not isinstance(handed, str):
            raise ValueError("handedness")
        handed = {"right": "Right", "left": "Left"}.get(handed.lower(), "Not yet established")

        def parent_rows(key, name_label):
            parent = obj(pupil.get(key))
            work = " / ".join(v for v in (trimmed(parent, "occupation"), trimmed(parent, "education")) if v)
            return [(name_label, or_blank(parent.get("name"))), ("Occupation / Educational Attainment", work or " ")]

        profile = [("Child's Name", full_name(pupil) or " "), ("LRN", or_blank(pupil.get("lrn"))),
                   ("Sex", or_blank(pupil.get("sex"))), ("Date of Birth", long_date(pupil.get("birthdate")) or " "),
                   ("Address", or_blank(pupil.get("address"))), ("Child's Handedness", handed)]
        profile += parent_rows("father", "Father's Name") + parent_rows("mother", "Mother's Name")
        pieces.append(tbl(fit([90, 210], W), [[{"t": k, "b": True, "align": "left", "fill": HEAD},
                                                {"t": v, "align": "left"}] for k, v in profile], header_rows=0))

        pieces.append(p("Summary of Assessment", bold=True, size=22, before=200, after=60))
        sums = obj(pupil.get("summaries"))
        summaries = [obj(at(sums, per["key"])) for per in periods]
        rows = [[{"t": "", "fill": HEAD}] + [{"t": text_form(per["label"]), "b": True, "fill": HEAD, "span": 2}
                                             for per in periods],
                [{"t": "Domains", "b": True, "fill": HEAD, "align": "left"}]
                + [c for _ in periods for c in ({"t": "Raw", "b": True, "fill": HEAD, "sz": 16},
                                                {"t": "Scaled", "b": True, "fill": HEAD, "sz": 16})],
                [{"t": "Date Assessed", "align": "left"}]
                + [{"t": long_date(s.get("dateAssessed")) or " ", "span": 2, "sz": 16} for s in summaries],
                [{"t": "Pupil's Age", "align": "left"}]
                + [{"t": or_blank(s.get("ageLabel")), "span": 2, "sz": 16} for s in summaries]]
        for d in domains:
            if not isinstance(d, dict):
                raise ValueError("domain")
            row = [{"t": "" if empty(d.get("name")) else d["name"], "align": "left", "sz": 16}]
            for s in summaries:
                score = obj(at(obj(s.get("domains")), d.get("key")))
                raw = DASH if score.get("raw") is None else text_form(score["raw"])
                if empty(score.get("ok")):
                    scaled = DASH
                elif score.get("scaled") is None:
                    raise ValueError("scaled")
                else:
                    scaled = text_form(score["scaled"])
                row += [{"t": raw, "sz": 16}, {"t": scaled, "sz": 16}]
            rows.append(row)
        tot = {"b": True, "fill": TOTAL}
        rows.append([dict(tot, t="Sum of Scaled Scores", align="left")]
                    + [dict(tot, t=DASH if s.get("sumScaled") is None else text_form(s["sumScaled"]), span=2)
                       for s in summaries])
        rows.append([dict(tot, t="Standard Score", align="left")]
                    + [dict(tot, t=std_text(s) or DASH, span=2) for s in summaries])
        rows.append([dict(tot, t="Interpretation", align="left")]
                    + [{"t": interp_label(s) or DASH, "span": 2, "sz": 15, "fill": TOTAL} for s in summaries])
        pieces.append(tbl(fit([110] + [45, 45] * len(periods), W), rows, header_rows=2))

        pieces.append(p("", before=120))
        legend = [[{"t": "LEGEND", "b": True, "fill": HEAD}, {"t": "INTERPRETATION", "b": True, "fill": HEAD, "align": "left"}]]
        legend += [[{"t": r, "sz": 16}, {"t": t, "align": "left", "sz": 16}] for r, t in LEGEND]
        pieces.append(tbl(fit([60, 240], W), legend, header_rows=1))

        notes = []
        for per, s in zip(periods, summaries):
            notes += [text_form(per["label"]) + ": " + text_form(note) for note in lst(s.get("notes"))]
        if notes:
            pieces.append(p("Notes on this assessment", bold=True, size=18, before=160, after=40))
            pieces += [p(line, size=16, after=20) for line in notes]

        answers = obj(pupil.get("periods"))
        for d in domains:
            pieces.append(p(page_break=True))
            ticks = [lst(at(obj(obj(at(answers, per["key"])).get("items")), d.get("key"))) for per in periods]
            title = d.get("label") if not empty(d.get("label")) else d.get("name") if not empty(d.get("name")) else ""
            rows = [[{"t": title, "b": True, "align": "left", "fill": HEAD, "span": 2}]
                    + [{"t": text_form(per["label"]), "b": True, "fill": HEAD} for per in periods]]
            for i, item in enumerate(lst(d.get("items"))):
                rows.append([{"t": str(i + 1), "sz": 15}, {"t": item, "align": "left", "sz": 16}]
                            + [{"t": TICK if i < len(tl) and not empty(tl[i]) else "", "b": True} for tl in ticks])
            rows.append([{"t": "Total Score", "b": True, "align": "left", "fill": TOTAL, "span": 2}]
                        + [{"t": str(sum(1 for f in tl if not empty(f))), "b": True, "fill": TOTAL} for tl in ticks])
            pieces.append(tbl(fit([18, 240] + [34] * len(periods), W), rows, header_rows=1))

        pieces.append(p() + p())
        pieces.append(tbl(fit([1, 1], W), [[{"t": trimmed(school, "teacher") or " ", "b": True},
                                            {"t": trimmed(school, "principal") or " ", "b": True}],
                                           [{"t": "Teacher", "sz": 16, "color": GREY},
                                            {"t": "Principal", "sz": 16, "color": GREY}]], header_rows=0))
    return "".join(pieces)


def main():
    request = json.load(sys.stdin)
    payload = request["payload"]
    builders = {"booklet": (booklet_doc, False), "consolidated": (consolidated_doc, True),
                "progress": (progress_doc, True)}
    findings = []
    for kind, path in request["packages"].items():
        build, landscape = builders[kind]
        want = package(build(payload), landscape)
        with zipfile.ZipFile(path) as z:
            got = [(info.filename, z.read(info).decode("utf-8")) for info in z.infolist()]
        if [n for n, _ in got] != [n for n, _ in want]:
            findings.append("%s: parts %r" % (kind, [n for n, _ in got]))
            continue
        for (name, data), (_, expected) in zip(got, want):
            if data != expected:
                at_ = next(i for i in range(min(len(data), len(expected)) + 1)
                           if i == min(len(data), len(expected)) or data[i] != expected[i])
                findings.append("%s %s differs at %d: got %r, want %r"
                                % (kind, name, at_, data[max(0, at_ - 80):at_ + 80], expected[max(0, at_ - 80):at_ + 80]))
    print("\n".join(findings) or "OK")


if __name__ == "__main__":
    main()
