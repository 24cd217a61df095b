# The layout repair steps written out in the reference language, with the cleaning of block
# styles and theme values that this program adds; needs reference_sanitize.py before it.
# It keeps the first MAX_SHEETS sheets and MAX_BLOCKS blocks of a sheet; of a block it looks at
# the first MAX_CELLS cell overrides, MAX_STYLE_ENTRIES style entries, MAX_MERGES merges and
# MAX_DOMAINS domains, and cleans rich text from its first MAX_RICH_SOURCE characters. With
# FIXED_POINT (reference_sanitize.py) true it also takes this program's steps that make a
# normalised layout normalise to itself: a text trimmed and then cut is trimmed again. False
# gives the plain steps, whose result may change on a second pass.
import html, json, re, sys, unicodedata

MAX_SHEETS, MAX_BLOCKS = 100, 1000
MAX_CELLS, MAX_STYLE_ENTRIES, MAX_MERGES, MAX_DOMAINS, MAX_RICH_SOURCE = 2000, 200, 64, 50, 100000
MM_PAGE = {"A4-portrait": (210.0, 297.0), "A4-landscape": (297.0, 210.0)}
ROLES = ["cover", "profile", "domains"]
LEGACY = {"cover": "Cover", "profile": "Profile & Summary", "domains": "Checklist"}
TYPES = ["depedHeader", "coverTitle", "coverSub", "coverName", "coverMeta", "coverSign", "profileIdentity",
         "handedness", "parents", "summaryTable", "interpTable", "legendTable", "caveats", "footer", "domainFlow",
         "image", "text", "box", "line", "field"]
ADDR = re.compile(r"^(\d+|r\d+c\d+|[a-z][a-z0-9:_/.-]{0,47})$")
OVR = ["fill", "ink", "size", "weight", "align", "padding", "bt", "br", "bb", "bl", "font", "style"]
KINDS = {"pupil.lastName": "text", "pupil.firstName": "text", "pupil.middleName": "text",
         "pupil.middleInitial": "text", "pupil.fullName": "name", "pupil.lrn": "lrn", "pupil.sex": "sex",
         "pupil.birthdate": "date", "pupil.address": "text", "pupil.handedness": "hand",
         "pupil.father.name": "text", "pupil.father.occupation": "text", "pupil.father.education": "text",
         "pupil.mother.name": "text", "pupil.mother.occupation": "text", "pupil.mother.education": "text",
         "school.region": "text", "school.division": "text", "school.district": "text", "school.school": "text",
         "school.schoolYear": "text", "section.name": "text", "school.teacher": "text", "school.principal": "text"}
RESULT_KIND = {"dateAssessed": "date", "age": "text", "sumScaled": "number", "standard": "number",
               "interpretation": "text"}
RESULT_RE = re.compile(r"^result\.(bosy|mosy|eosy)\.(dateAssessed|age|sumScaled|standard|interpretation)$")
SCORE_RE = re.compile(r"^result\.(bosy|mosy|eosy)\.domain\.([A-Za-z0-9_-]{1,16})\.(raw|scaled)$")
FORMATS = {"text": ["asis"], "number": ["asis"], "name": ["first-last", "last-first", "last-first-mi"],
           "date": ["long", "numeric", "iso"], "lrn": ["digits", "boxes"], "sex": ["word", "letter"], "hand": ["word"]}

def text_form(v):
    return v if isinstance(v, str) else str(v)

def num(v, lo, hi, fb):
    if isinstance(v, (bool, int, float)):
        d = float(v)
    elif isinstance(v, str):
        try:
            d = float(v)
        except ValueError:
            return fb
    else:
        return fb
    if d != d:
        return fb
    r = d if d < hi else hi
    return r if r > lo else lo

def css_value(v, cap):
    t = re.sub(r"\s+", " ", text_form(v)).strip()
    if any(c in ";{}()<>\\" for c in t) or "url" in t.lower() or "expression" in t.lower():
        return ""
    return t[:cap].rstrip() if FIXED_POINT else t[:cap]

def is_font(s):
    return all(c.isalpha() or unicodedata.category(c)[0] == "N" or c in " ,'\"._-" for c in s)

def is_colour(s):
    return bool(re.fullmatch(r"#([0-9A-Fa-f]{3}|[0-9A-Fa-f]{4}|[0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})", s)) or \
        s.lower() in ("teal", "red", "navy", "black", "white")

def field_kind(key):
    key = key if isinstance(key, str) else ""
    if key in KINDS:
        return KINDS[key]
    m = RESULT_RE.fullmatch(key)
    if m:
        return RESULT_KIND[m.group(2)]
    return "number" if SCORE_RE.fullmatch(key) else None

def span(v):
    return max(1, min(64, int(v or 1)))

def blk(bid, t, x, y, w, h, z):
    b = {"id": bid, "type": t, "x": x, "y": y, "w": w, "h": h, "z": z, "style": {}, "fit": "shrink",
         "locked": False, "show": "all"}
    if t == "domainFlow":
        b["columns"] = 1
        b["domains"] = "*"
    return b

def clean_blocks(blocks, pw, ph):
    out = []
    for el in blocks:
        if len(out) == MAX_BLOCKS:
            break
        if not isinstance(el, dict):
            continue
        t = el.get("type")
        if not isinstance(t, str) or t not in TYPES:
            continue
        z = num(el.get("z"), 0, 999, 1)
        b = blk(text_form(el.get("id") or "b%d" % len(out))[:48], t, num(el.get("x"), -pw, pw * 2, 0),
                num(el.get("y"), -ph, ph * 2, 0), num(el.get("w"), 2, pw * 2, 40), num(el.get("h"), 2, ph * 2, 10),
                int(z))
        b["fit"] = el["fit"] if el.get("fit") in ("shrink", "clip", "flow", "auto") else "shrink"
        b["locked"] = bool(el.get("locked"))
        style = el.get("style") or {}
        if isinstance(style, dict):
            st = {}
            for k, v in list(style.items())[:MAX_STYLE_ENTRIES]:
                if v is None:
                    continue
                value = text_form(v)[:200]
                cleaned = css_value(value, 200)
                if not cleaned and value.strip():
                    continue
                st[text_form(k)[:32]] = cleaned
            b["style"] = st
        for k in ("text", "src", "opacity", "rotate"):
            if k in el:
                b[k] = el[k]
        cells = el.get("cells")
        if isinstance(cells, dict):
            c = {}
            for addr, v in list(cells.items())[:MAX_CELLS]:
                if v is None or not ADDR.fullmatch(text_form(addr)):
                    continue
                if not isinstance(v, dict):
                    c[addr] = {"text": sanitize(text_form(v)[:MAX_RICH_SOURCE])}
                    continue
                o = {}
                if v.get("text") is not None:
                    o["text"] = sanitize(text_form(v["text"])[:MAX_RICH_SOURCE])
                for k in OVR:
                    e = v.get(k)
                    if e is None or e == "":
                        continue
                    cv = css_value(e, 200 if k == "font" else 40)
                    if cv:
                        o[k] = cv
                if o:
                    c[addr] = o
            if c:
                b["cells"] = c
        merges = el.get("merges")
        if isinstance(merges, list):
            ms = []
            for m in merges[:MAX_MERGES]:
                if not isinstance(m, dict):
                    continue
                at = text_form(m.get("at") or "")[:64]
                if not ADDR.fullmatch(at):
                    continue
                try:
                    cols, rows = span(m.get("cols")), span(m.get("rows"))
                except (ValueError, TypeError):
                    continue
                if cols == 1 and rows == 1:
                    continue
                ms.append({"at": at, "cols": cols, "rows": rows})
            if ms:
                b["merges"] = ms
        show = el.get("show")
        if isinstance(show, str) and show in ("all", "first", "last"):
            b["show"] = show
        else:
            b["show"] = "first" if el.get("everyPage") is False else "all"
        if "rich" in el:
            r = el["rich"] or ""
            r = sanitize(r[:MAX_RICH_SOURCE] if isinstance(r, str) else r)
            if r:
                b["rich"] = r
        if t == "domainFlow":
            b["columns"] = int(num(el.get("columns"), 1, 4, 1))
            d = el.get("domains")
            keys = [x[:16] for x in d[:MAX_DOMAINS] if isinstance(x, str)] if isinstance(d, list) else []
            b["domains"] = keys or "*"
        if t == "field":
            kind = field_kind(el.get("field"))
            b["field"] = el.get("field") if kind else ""
            fmts = FORMATS[kind or "text"]
            f = el.get("format")
            b["format"] = f if isinstance(f, str) and f in fmts else fmts[0]
            c = el.get("case")
            b["case"] = c if isinstance(c, str) and c in ("", "upper", "title") else ""
            b["underline"] = bool(el.get("underline"))
        out.append(b)
    return out

def normalize(layout, standard):
    if not isinstance(layout, dict):
        return None
    out = json.loads(json.dumps(standard))
    page = layout.get("page") or {}
    if not isinstance(page, dict):
        raise ValueError
    size = page.get("size")
    if isinstance(size, (list, dict)):
        raise ValueError
    if isinstance(size, str) and size in MM_PAGE:
        out["page"]["size"] = size
    out["page"]["margin"] = num(page.get("margin"), 5.0, 25.0, 14.0)
    theme = layout.get("theme") or {}
    if not isinstance(theme, dict):
        raise ValueError
    for k in ("font", "ink", "rule", "heading", "domainBands"):
        v = theme.get(k)
        if isinstance(v, str) and v.strip():
            s = v.strip()[:120]
            if (k == "font" and not is_font(s)) or (k in ("ink", "rule", "heading") and not is_colour(s)):
                continue
            out["theme"][k] = s.rstrip() if FIXED_POINT else s
    out["theme"]["base"] = num(theme.get("base"), 6.0, 13.0, 9.5)
    periods = theme.get("periods") or {}
    if not isinstance(periods, dict):
        raise ValueError
    for k, v in periods.items():
        if k in out["theme"]["periods"] and isinstance(v, str):
            s = v.strip()[:32]
            if not s or is_colour(s):
                out["theme"]["periods"][k] = s
    assets = layout.get("assets") or {}
    if isinstance(assets, dict):
        for k, v in assets.items():
            if isinstance(v, str) and v.startswith("data:image/"):
                out["assets"][text_form(k)[:64]] = v
    pw, ph = MM_PAGE[out["page"]["size"]]
    sheets = layout.get("sheets")
    if isinstance(sheets, list):
        result, taken, pos = [], set(), 0
        for el in sheets:
            if len(result) == MAX_SHEETS:
                break
            pos += 1
            if not isinstance(el, dict):
                continue
            key = text_form(el.get("key") or "")[:32].strip()
            if not key:
                key = "sheet%d" % pos
            while key in taken:
                key += "_"
            taken.add(key)
            label = el.get("label") or LEGACY.get(key, key)
            blocks = el.get("blocks")
            result.append({"key": key, "label": text_form(label)[:60], "repeat": el.get("repeat") is not False,
                           "blocks": clean_blocks(blocks, pw, ph) if isinstance(blocks, list) else []})
        if result:
            out["sheets"] = result
    elif isinstance(sheets, dict):
        standard_sheets, result = out["sheets"], []
        for i, role in enumerate(ROLES):
            entry = sheets.get(role)
            blocks = entry.get("blocks") if isinstance(entry, dict) else None
            if not isinstance(blocks, list):
                result.append(standard_sheets[i])
                continue
            cleaned = clean_blocks(blocks, pw, ph)
            if not cleaned and blocks:
                result.append(standard_sheets[i])
                continue
            result.append({"key": role, "label": LEGACY[role], "repeat": role == "domains", "blocks": cleaned})
        out["sheets"] = result
    return out

def run(layout, standard):
    try:
        return json.dumps(normalize(layout, standard))
    except ValueError:
        return "ERROR"

