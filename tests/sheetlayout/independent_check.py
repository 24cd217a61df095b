# Cell overrides and merges written out independently of the C++ renderer, as a second oracle.
# Reads a JSON list of cases on standard input: {inner, overrides, merges, report (bool),
# clean (address -> the cleaned rich text of that override, computed by the caller)}; writes
# the list of answers {html, report} (report null when none was asked for).
import json, re, sys

F = re.I | re.S | re.ASCII
ROW_RE = re.compile(r'<tr(\s[^>]*)?>(.*?)</tr>', F)
CELL_RE = re.compile(r'<(t[dh])(\s[^>]*)?>(.*?)</\1>', F)
ANCHOR_RE = re.compile(r'\bdata-a\s*=\s*(?:"([^"]*)"|\'([^\']*)\')', re.I | re.ASCII)
LINE_RE = re.compile(r'<(span|div)(\s[^>]*\bdata-a\s*=\s*(?:"[^"]*"|\'[^\']*\')[^>]*)>', re.I | re.ASCII)
COLSPAN_RE = re.compile(r'\bcolspan\s*=\s*["\']?\s*(\d+)', re.I | re.ASCII)
ROWSPAN_RE = re.compile(r'\browspan\s*=\s*["\']?\s*(\d+)', re.I | re.ASCII)
STYLE_RE = re.compile(r'style\s*=\s*(\"[^\"]*\"|\'[^\']*\')', re.I)
# A merge whose area overlaps an earlier merge's is skipped without being reported. The C++
# renderer reports its target as stale instead; main() also answers that variant, so that the
# test can tell this one known disagreement from any other.
REPORT_OVERLAPPING_MERGES = False
EDGES = [("bt", "border-top"), ("br", "border-right"), ("bb", "border-bottom"), ("bl", "border-left")]


def esc(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#x27;"))


def text_of(v):
    if v is None:
        return ""
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "true" if v else "false"
    return json.dumps(v)


def anchor_of(attrs):
    m = ANCHOR_RE.search(attrs)
    if not m:
        return ""
    return m.group(1) if m.group(1) else (m.group(2) or "")


def rec(ordn, row, col, cs, rs, tag, attrs, body, anchor, lo, hi):
    return dict(ord=ordn, row=row, col=col, cs=cs, rs=rs, cs0=cs, rs0=rs, drop=False, tag=tag,
                attrs=attrs, body=body, anchor=anchor, lo=lo, hi=hi)


def spans_of(attrs):
    if not attrs or "span" not in attrs.lower():
        return 1, 1

    def one(rx):
        m = rx.search(attrs)
        if not m:
            return 1
        try:
            n = int(m.group(1))
        except ValueError:
            return 1
        return max(1, min(64, n))
    return one(COLSPAN_RE), one(ROWSPAN_RE)


def scan_cells(inner):
    out, held, ordn = [], {}, 0
    for rown, rm in enumerate(ROW_RE.finditer(inner)):
        base = rm.start(2)
        col, carry = 0, []
        for cm in CELL_RE.finditer(rm.group(2)):
            attrs = cm.group(2) or ""
            while held.get(col, 0) > 0:
                col += 1
            cs, rs = spans_of(attrs)
            anchor = anchor_of(attrs) if "data-a" in attrs else ""
            out.append(rec(ordn, rown, col, cs, rs, cm.group(1), attrs, cm.group(3), anchor,
                           cm.start() + base, cm.end() + base))
            ordn += 1
            if rs > 1:
                carry.append((col, cs, rs))
            col += cs
        held = {c: n - 1 for c, n in held.items() if n - 1 > 0}
        for c0, cs, rs in carry:
            for c in range(c0, c0 + cs):
                held[c] = rs - 1
    return out


def scan_lines(inner):
    out, pos, ordn = [], 0, 0
    while True:
        m = LINE_RE.search(inner, pos)
        if not m:
            return out
        name = m.group(1)
        open_re = re.compile(r'<%s\b' % name, re.I | re.ASCII)
        close_re = re.compile(r'</%s\s*>' % name, re.I | re.ASCII)
        depth, scan, body_end, end = 1, m.end(), -1, -1
        while depth != 0:
            o = open_re.search(inner, scan)
            c = close_re.search(inner, scan)
            if not c:
                break
            if o and o.start() < c.start():
                depth += 1
                scan = o.end()
                continue
            depth -= 1
            if depth == 0:
                body_end, end = c.start(), c.end()
            scan = c.end()
        if body_end < 0:
            return out
        attrs = m.group(2)
        out.append(rec(ordn, ordn, 0, 1, 1, name, attrs, inner[m.end():body_end], anchor_of(attrs),
                       m.start(), end))
        ordn += 1
        pos = end


def set_span(attrs, name, n):
    attrs = attrs or ""
    m = re.search(r'\s*\b%s\s*=\s*("[^"]*"|\'[^\']*\'|\d+)' % name, attrs, re.I | re.ASCII)
    if m:
        attrs = attrs[:m.start()] + attrs[m.end():]
    if n is not None and n > 1:
        attrs += ' %s="%d"' % (name, n)
    return attrs


def merge_style(attrs, css):
    attrs = attrs or ""
    add = esc("; ".join(css))
    m = STYLE_RE.search(attrs)
    if not m:
        return attrs + ' style="' + add + '"'
    old = m.group(1).strip('"\'').strip().rstrip(";").strip()
    new = old + "; " + add if old else add
    return attrs[:m.start()] + 'style="' + new + '"' + attrs[m.end():]


def present(got, key):
    return key in got and got[key] is not None and text_of(got[key]) != ""


def cell_css(got):
    out = []
    for key, fmt in (("font", "font-family:%s"), ("style", "font-style:%s")):
        if present(got, key):
            out.append(fmt % text_of(got[key]))
    if present(got, "fill"):
        out += ["background:%s" % text_of(got["fill"]), "-webkit-print-color-adjust:exact",
                "print-color-adjust:exact"]
    for key, fmt in (("ink", "color:%s"), ("size", "font-size:%spt"), ("weight", "font-weight:%s"),
                     ("align", "text-align:%s"), ("padding", "padding:%s")):
        if present(got, key):
            out.append(fmt % text_of(got[key]))
    for key, prop in EDGES:
        if present(got, key):
            out.append(prop + ":" + text_of(got[key]))
    return out


def addresses(r):
    return [r["anchor"], "r%dc%d" % (r["row"], r["col"]), str(r["ord"])]


def resolve_cell(r, overrides):
    for a in addresses(r):
        if a and a in overrides:
            return overrides[a], a
    return None, None


def target_of(m):
    if not isinstance(m, dict) or m.get("at") in (None, ""):
        return ""
    return text_of(m["at"])


def whole(v):
    if v is None:
        return 1
    n = int(v)
    return max(1, n if n != 0 else 1)


def apply_merges(recs, merges, report):
    if not merges:
        return
    index = {}
    for r in recs:
        for a in addresses(r):
            if a and a not in index:
                index[a] = r
    taken = set()
    for m in merges:
        t = target_of(m)
        owner = index.get(t)
        if owner is None or owner["drop"]:
            if report is not None:
                report.append(t)
            continue
        m = m if isinstance(m, dict) else {}
        cols, rows = whole(m.get("cols")), whole(m.get("rows"))
        area = {(owner["row"] + i, owner["col"] + j) for i in range(rows) for j in range(cols)}
        if area & taken:
            if REPORT_OVERLAPPING_MERGES and report is not None:
                report.append(t)
            continue
        owner["cs"], owner["rs"] = cols, rows
        taken |= area
        for r in recs:
            if r is not owner and not r["drop"] and (r["row"], r["col"]) in area:
                r["drop"] = True


def cell_html(inner, overrides=None, report=None, merges=None, clean=None):
    overrides = overrides or {}
    low = inner.lower()
    if "<tr" in low:
        table, recs = True, scan_cells(inner)
    elif "data-a" in low:
        table, recs = False, scan_lines(inner)
    else:
        return inner
    if not recs:
        return inner
    if table:
        apply_merges(recs, merges, report)
    elif merges and report is not None:
        report.extend(target_of(m) for m in merges)
    used, out, pos = set(), [], 0
    for r in recs:
        if r["drop"]:
            out.append(inner[pos:r["lo"]])
            pos = r["hi"]
            continue
        got, addr = (None, None)
        if overrides:
            got, addr = resolve_cell(r, overrides)
            if addr is not None:
                used.add(addr)
        tag, attrs, body = r["tag"], r["attrs"], r["body"]
        if isinstance(got, str):
            got = {"text": got}
        if isinstance(got, dict):
            if got.get("text") is not None:
                body = clean[addr]
            css = cell_css(got)
            if css:
                attrs = merge_style(attrs, css)
        if r["cs"] != r["cs0"]:
            attrs = set_span(attrs, "colspan", r["cs"])
        if r["rs"] != r["rs0"]:
            attrs = set_span(attrs, "rowspan", r["rs"])
        out.append(inner[pos:r["lo"]])
        rc = 'r%dc%d"' % (r["row"], r["col"]) if table else 'r%dc0" data-line="1"' % r["row"]
        out.append('<%s%s data-cell="%d" data-rc="%s>%s</%s>' % (tag, attrs, r["ord"], rc, body, tag))
        pos = r["hi"]
    out.append(inner[pos:])
    if report is not None:
        report.extend(a for a in overrides if a not in used)
    return "".join(out)


# ---- checklist flow and page plan ----
ROW_MM = 7.764705882352941
REF_PT = 9.5


def num(value, lo, hi, fallback):
    if isinstance(value, bool):
        d = 1.0 if value else 0.0
    elif isinstance(value, (int, float)):
        d = float(value)
    elif isinstance(value, str):
        try:
            d = float(value)
        except ValueError:
            return fallback
    else:
        return fallback
    if d != d:
        return fallback
    d = d if d < hi else hi
    return d if d > lo else lo


def flow_pt(block, theme):
    style = block.get("style")
    size = style.get("size") if isinstance(style, dict) else None
    return num(size, 4.0, 13.0, theme["base"])


def domain_pages_needed(domains, periods, box_h_mm, base_pt, columns=1):
    extra = max(len(periods) - 2, 0)
    per_row = base_pt / 9.5
    per_row = per_row * ROW_MM
    per_row = per_row * (extra * 0.12 + 1.0)
    cols = max(int(columns), 1)
    capacity = max(6, int(box_h_mm / per_row) * cols)
    pages, page, used = [], [], 0
    for d in domains:
        need = len(d.get("items") or []) + 3
        if page and used + need > capacity:
            pages.append(page)
            page, used = [], 0
        page.append(d)
        used += need
    if page:
        pages.append(page)
    return pages


def flow_blocks(layout):
    return [b for sh in layout["sheets"] for b in sh["blocks"] if b.get("type") == "domainFlow"]


def assign_domains(layout, domains):
    index = {}
    for d in domains:
        index[d.get("key")] = d
    claimed, result = set(), {}
    flows = flow_blocks(layout)
    for b in flows:
        if isinstance(b.get("domains"), list):
            picked = [index[k] for k in b["domains"] if k in index and k not in claimed]
            claimed.update(d.get("key") for d in picked)
            result[b["id"]] = picked
    rest = [d for d in domains if d.get("key") is None or d.get("key") not in claimed]
    first = True
    for b in flows:
        if not isinstance(b.get("domains"), list):
            result[b["id"]] = rest if first else []
            first = False
    return result


def page_plan(layout, domains, periods):
    # `layout` comes already normalised by the caller.
    domains = domains or []
    periods = periods or [{"key": "bosy"}, {"key": "eosy"}]
    assigned = assign_domains(layout, domains)
    plan = []
    for sh in layout["sheets"]:
        if not sh["blocks"]:
            continue
        flow = next((b for b in sh["blocks"] if b.get("type") == "domainFlow"), None)
        groups = [None]
        if flow is not None:
            mine = assigned.get(flow["id"]) or []
            if mine:
                groups = domain_pages_needed(mine, periods, flow["h"], flow_pt(flow, layout["theme"]),
                                             flow.get("columns", 1)) or [[]]
            else:
                groups = [[]]
        overflow = None
        if flow is not None and sh.get("repeat", True) is False and len(groups) > 1:
            overflow = {"blockId": flow["id"], "holds": len(assigned.get(flow["id"]) or []),
                        "fits": len(groups[0]), "pages": len(groups), "groups": groups}
            groups = [None]
        for i, g in enumerate(groups):
            plan.append({"key": sh["key"], "label": sh["label"], "index": i, "total": len(groups),
                         "flowId": flow["id"] if flow is not None else None, "group": g,
                         "overflow": overflow})
    for n, e in enumerate(plan, 1):
        e["pageNo"], e["totalPages"] = n, len(plan)
        e["pageLabel"] = e["label"] if e["total"] == 1 else "%s page %d of %d" % (
            e["label"], e["index"] + 1, e["total"])
    return plan


def main_flow():
    answers = []
    for case in json.load(sys.stdin):
        answers.append({
            "pt": [flow_pt(b, case["theme"]) for b in case["blocks"]],
            "plan": page_plan(case["layout"], case["domains"], case["periods"]),
        })
    sys.stdout.write(json.dumps(answers, ensure_ascii=False))


def main():
    global REPORT_OVERLAPPING_MERGES
    answers = []
    for case in json.load(sys.stdin):
        answer = {}
        for key, flag in (("report", False), ("report_overlaps", True)):
            REPORT_OVERLAPPING_MERGES = flag
            report = [] if case.get("report") else None
            html = cell_html(json.loads(json.dumps(case["inner"])), case.get("overrides"), report,
                             json.loads(json.dumps(case.get("merges"))), case.get("clean") or {})
            answer["html"], answer[key] = html, report
        answers.append(answer)
    REPORT_OVERLAPPING_MERGES = False
    sys.stdout.write(json.dumps(answers, ensure_ascii=False))


if __name__ == "__main__":
    main()
