# The form renderer's steps written out in Python with the reference's own regular
# expressions: cell scanning, cell overrides and merges, the content, free, field and summary
# blocks, the checklist flow, the page plan, the sheet and the template booklet.
#
# An oracle for the C++ renderer, written before it and without reading it. It is appended to
# reference_sanitize.py (which defines sanitize) and run by the tests with a job list on
# standard input. What the renderer takes from elsewhere is handed in by the test: the layout
# in normal form, each block's inline style, each pupil's domain tables, the stylesheets and
# the booklet file name.
#
# The renderer's mends are written here too:
# flow blocks get their domains by their place (sheet and position), not by their id; an
# image whose src is not text prints nothing; a pupil's text value of another kind prints its
# text form; a merge that would overlap an earlier one is reported; cell style values are
# cleaned again where they are written, and a size that already carries a unit gets no second
# one; rich text is closed where it is printed (_close).
import json
import re
import sys

# ---- values -------------------------------------------------------------------------------

def _text(v):
    """The text form of a value."""
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return 'True' if v else 'False'
    if v is None:
        return 'None'
    if isinstance(v, float):
        return repr(v)
    return str(v)


def _txt(v):
    """The text of a value: its text form, or '' when it is blank."""
    return '' if not v else _text(v)


def _rec(v, what):
    """A record that must be an object when it is given at all."""
    if not v:
        return {}
    if not isinstance(v, dict):
        raise ValueError(what + ' is not a record')
    return v


# ---- printable-document services ---------------------------------------------------------

_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
           'October', 'November', 'December']


def _e(v):
    if v is None:
        return ''
    s = _text(v)
    return (s.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
            .replace('"', '&quot;').replace("'", '&#x27;'))


def _akey(v):
    t = _txt(v).lower()
    out = ''.join(c if (c.isalnum() or c in '-._') else '-' for c in t).strip('-')
    return out or 'x'


def _blank(v, dash=''):
    t = _e(v).strip()
    return t if t else dash


def _addr_line(school):
    a = _txt(_rec(school, 'school').get('address')).strip()
    if not a:
        return '<span class="addr" data-a="hdr:address" data-fixed="1"></span>'
    return '<br><span class="addr" data-a="hdr:address" data-fixed="1">%s</span>' % _e(a)


def _long_date(v):
    t = _txt(v).strip()
    if len(t) == 10 and t[4] == '-' and t[7] == '-':
        try:
            y, m, d = int(t[0:4]), int(t[5:7]), int(t[8:10])
        except ValueError:
            return _e(t)
        if 1 <= m <= 12:
            return '%s %d, %d' % (_MONTHS[m - 1], d, y)
    return _e(t)


def _full_name(p):
    if not isinstance(p, dict):
        raise ValueError('pupil is not a record')
    parts = [_txt(p.get(k)).strip() for k in ('firstName', 'middleName', 'lastName')]
    name = ' '.join(x for x in parts if x)
    return _e(name) if name else '&nbsp;'


def _cell(v, dash='&mdash;'):
    if v is None or v == '':
        return dash
    return _e(v)


def _std_cell(s, dash='&mdash;'):
    if s.get('standardText'):
        return _e(s.get('standardText'))
    return _cell(s.get('standard'), dash)


def _interp_table(sums):
    out = ['<table class="interp"><tr class="head"><td data-a="int:head/0"></td><td data-a="int:head/1"></td>'
           '<td class="cap" data-a="int:head/2">Interpretation</td>'
           '<td class="cap sig" data-a="int:head/3">Parents&#39; Signature</td></tr>']
    for p, s in sums:
        k = _akey(p['key'])
        interp = _rec(s.get('interpretation'), 'interpretation')
        verdict = _e(interp.get('label')) if interp.get('label') else '&nbsp;'
        out.append('<tr><td class="lab" data-a="int:%s/lab">%s:</td><td class="bx" data-a="int:%s/bx"><span>%s</span></td>'
                   '<td class="line" data-a="int:%s/line"><span>%s</span></td>'
                   '<td class="line sig" data-a="int:%s/sig"><span>&nbsp;</span></td></tr>'
                   % (k, _e(p['label']), k, _std_cell(s, '&nbsp;'), k, verdict, k))
    out.append('</table>')
    return ''.join(out)


def _caveats(sums):
    out = []
    for p, s in sums:
        for note in (s.get('notes') or []):
            out.append('<p><b style="display:inline">' + _e(p['label']) + ':</b> ' + _e(note) + '</p>')
    if not out:
        return ''
    return '<div class="caveats"><b>Notes on this assessment</b>' + ''.join(out) + '</div>'


def _foot(school, page_label, is_draft):
    left = _blank(school.get('school'))
    year = _blank(school.get('schoolYear'))
    if year:
        left = left + ' &middot; ' + year if left else year
    right = 'DRAFT NORM TABLES - not an official record' if is_draft else page_label
    return '<div class="foot"><span>' + left + '</span><span>' + _e(right) + '</span></div>'


def _draft_mark(is_draft):
    return '<div class="draft-mark"><span>DRAFT<br>NOT FOR SUBMISSION</span></div>' if is_draft else ''


def _periods(payload):
    out = []
    for p in (payload.get('periods') or []):
        if not isinstance(p, dict):
            raise ValueError('period is not a record')
        if not p.get('key'):
            continue
        out.append({'key': p['key'], 'label': p.get('label') or p['key']})
    return out or [{'key': 'bosy', 'label': 'BoSY'}, {'key': 'eosy', 'label': 'EoSY'}]


# ---- layout model pieces ------------------------------------------------------------------

SIZE_MAX = 13.0
CONTENT_BLOCKS = ['depedHeader', 'coverTitle', 'coverSub', 'coverName', 'coverMeta', 'coverSign',
                  'profileIdentity', 'handedness', 'parents', 'summaryTable', 'interpTable', 'legendTable',
                  'caveats', 'footer', 'domainFlow']
_STYLE_RE = re.compile(r'style\s*=\s*(\"[^\"]*\"|\'[^\']*\')', re.I)
_CSS_BAD = ';{}()<>\\'

_FIELD_BY_KEY = {
    'pupil.lastName': ('text', 'lastName'), 'pupil.firstName': ('text', 'firstName'),
    'pupil.middleName': ('text', 'middleName'), 'pupil.middleInitial': ('text', None),
    'pupil.fullName': ('name', 'name'), 'pupil.lrn': ('lrn', 'lrn'), 'pupil.sex': ('sex', 'sex'),
    'pupil.birthdate': ('date', 'birthdate'), 'pupil.address': ('text', 'address'),
    'pupil.handedness': ('hand', 'handedness'), 'pupil.father.name': ('text', 'father.name'),
    'pupil.father.occupation': ('text', 'father.occupation'), 'pupil.father.education': ('text', 'father.education'),
    'pupil.mother.name': ('text', 'mother.name'), 'pupil.mother.occupation': ('text', 'mother.occupation'),
    'pupil.mother.education': ('text', 'mother.education'),
    'school.region': ('text', None), 'school.division': ('text', None), 'school.district': ('text', None),
    'school.school': ('text', None), 'school.schoolYear': ('text', None), 'section.name': ('text', None),
    'school.teacher': ('text', None), 'school.principal': ('text', None),
}
_RESULT_KIND = {'dateAssessed': 'date', 'age': 'text', 'sumScaled': 'number', 'standard': 'number',
                'interpretation': 'text'}
_RESULT_RE = re.compile(r'^result\.(bosy|mosy|eosy)\.(dateAssessed|age|sumScaled|standard|interpretation)$')
_SCORE_RE = re.compile(r'^result\.(bosy|mosy|eosy)\.domain\.([A-Za-z0-9_-]{1,16})\.(raw|scaled)$')
FIELD_FORMATS = {'text': ['asis'], 'number': ['asis'], 'name': ['first-last', 'last-first', 'last-first-mi'],
                 'date': ['long', 'numeric', 'iso'], 'lrn': ['digits', 'boxes'], 'sex': ['word', 'letter'],
                 'hand': ['word']}


def field_kind(key):
    k = key if isinstance(key, str) else ''
    if k in _FIELD_BY_KEY:
        return _FIELD_BY_KEY[k][0]
    m = _RESULT_RE.fullmatch(k)
    if m:
        return _RESULT_KIND[m.group(2)]
    if _SCORE_RE.fullmatch(k):
        return 'number'
    return None


def _num(value, lo, hi, fallback):
    if isinstance(value, bool):
        v = 1.0 if value else 0.0
    elif isinstance(value, (int, float)):
        v = float(value)
    elif isinstance(value, str):
        try:
            v = float(value)
        except ValueError:
            return fallback
    else:
        return fallback
    if v != v:
        return fallback
    r = v if v < hi else hi
    return r if r > lo else lo


def _css_value(value, cap):
    t = re.sub(r'\s+', ' ', _text(value)).strip()
    if any(c in _CSS_BAD for c in t):
        return ''
    low = t.lower()
    if 'url' in low or 'expression' in low:
        return ''
    return t if cap is None else t[:cap]


def _plain_number(v):
    t = v.replace('.', '', 1)
    return t != '' and t.isdigit()


# ---- cell scanning ------------------------------------------------------------------------

_ROW_RE = re.compile(r'<tr(\s[^>]*)?>(.*?)</tr>', re.I | re.S)
_CELL_RE = re.compile(r'<(t[dh])(\s[^>]*)?>(.*?)</\1>', re.I | re.S)
_ANCHOR_RE = re.compile(r'\bdata-a\s*=\s*(?:"([^"]*)"|\'([^\']*)\')', re.I)
_LINE_RE = re.compile(r'<(span|div)(\s[^>]*\bdata-a\s*=\s*(?:"[^"]*"|\'[^\']*\')[^>]*)>', re.I)
_COLSPAN_RE = re.compile(r'\bcolspan\s*=\s*["\']?\s*(\d+)', re.I)
_ROWSPAN_RE = re.compile(r'\browspan\s*=\s*["\']?\s*(\d+)', re.I)


def _anchor_of(attrs):
    m = _ANCHOR_RE.search(attrs)
    if not m:
        return ''
    return m.group(1) or m.group(2) or ''


def _spans_of(attrs):
    if not attrs or 'span' not in attrs.lower():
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
    return one(_COLSPAN_RE), one(_ROWSPAN_RE)


def _scan_cells(inner):
    out, held, ordinal = [], {}, 0
    for row_no, rm in enumerate(_ROW_RE.finditer(inner)):
        base = rm.start(2)
        col = 0
        carry = []
        for cm in _CELL_RE.finditer(rm.group(2)):
            attrs = cm.group(2) or ''
            while held.get(col, 0) > 0:
                col += 1
            cs, rs = _spans_of(attrs)
            anchor = _anchor_of(attrs) if 'data-a' in attrs else ''
            out.append({'ord': ordinal, 'row': row_no, 'col': col, 'cs': cs, 'rs': rs, 'cs0': cs, 'rs0': rs,
                        'drop': False, 'tag': cm.group(1), 'attrs': attrs, 'body': cm.group(3), 'anchor': anchor,
                        'lo': cm.start() + base, 'hi': cm.end() + base})
            ordinal += 1
            if rs > 1:
                carry.append((col, cs, rs))
            col += cs
        for c in list(held):
            held[c] -= 1
            if held[c] <= 0:
                del held[c]
        for c0, cs, rs in carry:
            for c in range(c0, c0 + cs):
                held[c] = rs - 1
    return out


def _scan_lines(inner):
    out, pos, ordinal = [], 0, 0
    while True:
        m = _LINE_RE.search(inner, pos)
        if not m:
            return out
        name = m.group(1)
        open_re = re.compile(r'<%s\b' % name, re.I)
        close_re = re.compile(r'</%s\s*>' % name, re.I)
        depth, scan, body_end, end = 1, m.end(), -1, -1
        while depth:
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
        out.append({'ord': ordinal, 'row': ordinal, 'col': 0, 'cs': 1, 'rs': 1, 'cs0': 1, 'rs0': 1, 'drop': False,
                    'tag': name, 'attrs': attrs, 'body': inner[m.end():body_end], 'anchor': _anchor_of(attrs),
                    'lo': m.start(), 'hi': end})
        ordinal += 1
        pos = end


def _set_span(attrs, name, n):
    s = attrs or ''
    m = re.compile(r'\s*\b%s\s*=\s*("[^"]*"|\'[^\']*\'|\d+)' % name, re.I).search(s)
    if m:
        s = s[:m.start()] + s[m.end():]
    if n and n > 1:
        s += ' %s="%d"' % (name, n)
    return s


def _merge_style(attrs, css):
    add = _e('; '.join(css))
    s = attrs or ''
    m = _STYLE_RE.search(s)
    if not m:
        return s + ' style="' + add + '"'
    old = m.group(1).strip('"\'').strip().rstrip(';').strip()
    new = old + '; ' + add if old else add
    return s[:m.start()] + 'style="' + new + '"' + s[m.end():]


# ---- cell overrides and merges ------------------------------------------------------------

_EDGES = [('bt', 'border-top'), ('br', 'border-right'), ('bb', 'border-bottom'), ('bl', 'border-left')]


def _addresses(rec):
    return [rec['anchor'], 'r%dc%d' % (rec['row'], rec['col']), str(rec['ord'])]


def _resolve_cell(rec, overrides):
    for a in _addresses(rec):
        if a and a in overrides:
            return overrides[a], a
    return None, None


def _target(m):
    return _txt(m.get('at')) if m else ''


def _apply_merges(recs, merges, report):
    if not merges:
        return
    index = {}
    for r in recs:
        for a in _addresses(r):
            if a and a not in index:
                index[a] = r
    taken = set()
    for m in merges:
        t = _target(m)
        owner = index.get(t)
        if owner is None or owner['drop']:
            if report is not None:
                report.append(t)
            continue
        cols = max(1, int(m.get('cols') or 1))
        rows = max(1, int(m.get('rows') or 1))
        area = {(owner['row'] + dr, owner['col'] + dc) for dr in range(rows) for dc in range(cols)}
        if area & taken:
            if report is not None:
                report.append(t)
            continue
        owner['cs'], owner['rs'] = cols, rows
        taken |= area
        for r in recs:
            if r is not owner and not r['drop'] and (r['row'], r['col']) in area:
                r['drop'] = True


def _cell_css(got):
    out = []
    simple = [('font', 'font-family'), ('style', 'font-style'), ('fill', 'background'), ('ink', 'color'),
              ('size', 'font-size'), ('weight', 'font-weight'), ('align', 'text-align'), ('padding', 'padding')]
    for key, prop in simple + _EDGES:
        v = got.get(key)
        if not v:
            continue
        v = _css_value(v, 200 if key == 'font' else 40)
        if not v:
            continue
        if key == 'size' and _plain_number(v):
            v += 'pt'
        out.append(prop + ':' + v)
        if key == 'fill':
            out += ['-webkit-print-color-adjust:exact', 'print-color-adjust:exact']
    return out


_VOID = {'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr'}
_TAG = re.compile(r'<(/?)([a-zA-Z][^\s/>]*)[^>]*>')


def _close(h):
    """Cleaned rich text kept inside the element it is printed into: a closing tag closes the
    elements opened after its own and one that closes nothing goes; a list item closes the
    open list item it meets before a list and goes when there is neither; a paragraph, block,
    list or list item closes an open paragraph; the rest is closed at the end."""
    out, stack, pos = [], [], 0

    def close_to(depth):
        while len(stack) > depth:
            out.append('</%s>' % stack.pop())

    def close_p():
        if 'p' in stack:
            close_to(len(stack) - 1 - stack[::-1].index('p'))

    for m in _TAG.finditer(h):
        name = m.group(2).lower()
        if name in _VOID:
            continue
        out.append(h[pos:m.start()])
        pos = m.end()
        if m.group(1):
            if name not in stack:
                continue
            while stack[-1] != name:
                out.append('</%s>' % stack.pop())
            stack.pop()
        elif name == 'li':
            lists = [k for k, e in enumerate(stack) if e in ('li', 'ul', 'ol')]
            if not lists:
                continue
            if stack[lists[-1]] == 'li':
                close_to(lists[-1])
            close_p()
            stack.append(name)
        else:
            if name in ('p', 'div', 'ul', 'ol'):
                close_p()
            stack.append(name)
        out.append(m.group(0))
    out.append(h[pos:])
    out.extend('</%s>' % e for e in reversed(stack))
    return ''.join(out)


def cell_html(inner, overrides=None, report=None, merges=None):
    overrides = overrides or {}
    low = inner.lower()
    if '<tr' in low:
        table, recs = True, _scan_cells(inner)
    elif 'data-a' in low:
        table, recs = False, _scan_lines(inner)
    else:
        return inner
    if not recs:
        return inner
    if table:
        _apply_merges(recs, merges, report)
    elif merges and report is not None:
        for m in merges:
            report.append(_target(m))
    used, out, pos = set(), [], 0
    for r in recs:
        if r['drop']:
            out.append(inner[pos:r['lo']])
            pos = r['hi']
            continue
        got = None
        if overrides:
            got, addr = _resolve_cell(r, overrides)
            if addr:
                used.add(addr)
        tag, attrs, body = r['tag'], r['attrs'], r['body']
        if isinstance(got, str):
            got = {'text': got}
        if isinstance(got, dict):
            if got.get('text') is not None:
                body = _close(sanitize(got['text']))
            css = _cell_css(got)
            if css:
                attrs = _merge_style(attrs, css)
        if r['cs'] != r['cs0']:
            attrs = _set_span(attrs, 'colspan', r['cs'])
        if r['rs'] != r['rs0']:
            attrs = _set_span(attrs, 'rowspan', r['rs'])
        out.append(inner[pos:r['lo']])
        if table:
            out.append('<%s%s data-cell="%d" data-rc="r%dc%d">%s</%s>' % (tag, attrs, r['ord'], r['row'], r['col'], body, tag))
        else:
            out.append('<%s%s data-cell="%d" data-rc="r%dc0" data-line="1">%s</%s>' % (tag, attrs, r['ord'], r['row'], body, tag))
        pos = r['hi']
    out.append(inner[pos:])
    if report is not None:
        for a in overrides:
            if a not in used:
                report.append(a)
    return ''.join(out)


# ---- content blocks -----------------------------------------------------------------------

def _fill(v):
    return _blank(v, '&nbsp;')


def _lrn_boxes(pupil):
    digits = [c for c in _txt(pupil.get('lrn')) if c.isdigit()][:12]
    out = ['<span class="lrn-boxes">']
    for i in range(12):
        out.append('<b>%s</b>' % (_e(digits[i]) if i < len(digits) else '&nbsp;'))
        if i == 5:
            out.append('<span class="lrn-dash">-</span>')
    out.append('</span>')
    return ''.join(out)


_LEGEND = [('69 and Below', 'Suggest Significant Delay in Overall Development'),
           ('70-79', 'Suggest Slight Delay in Overall Development'),
           ('80-119', 'Average Overall Development'),
           ('120-129', 'Suggest Slightly Advanced Development'),
           ('130 and above', 'Suggest Highly Advanced Development')]


def _sums(summaries, periods):
    out = []
    for p in periods:
        out.append((p, _rec(summaries.get(p['key']), 'summary')))
    return out


def _summary_table(summaries, periods, domains):
    sums = _sums(summaries, periods)
    o = ['<table class="sum"><tr><th class="lbl" style="background:#fff" data-a="sum:head/corner">&nbsp;</th>']
    for p, s in sums:
        o.append('<th class="%s" colspan="2" data-a="sum:head/%s">%s</th>' % (_e(p['key']), _akey(p['key']), _e(p['label'])))
    o.append('</tr>')
    for slot, label, value in (('date', 'Date Assessed', lambda s: _long_date(s.get('dateAssessed'))),
                               ('age', "Pupil's Age", lambda s: _blank(s.get('ageLabel')))):
        o.append('<tr><th class="lbl" data-a="sum:%s/lbl">%s</th>' % (slot, label))
        for p, s in sums:
            o.append('<td colspan="2" data-a="sum:%s/%s">%s</td>' % (slot, _akey(p['key']), value(s)))
        o.append('</tr>')
    o.append('<tr><th class="lbl" data-a="sum:domhead/lbl">Domains</th>')
    for p, s in sums:
        pk, k = _akey(p['key']), _e(p['key'])
        o.append('<th class="%s" data-a="sum:domhead/%s:raw">Raw<br>Scores</th><th class="%s" data-a="sum:domhead/%s:scaled">Scaled<br>Scores</th>' % (k, pk, k, pk))
    o.append('</tr>')
    for d in domains:
        if not isinstance(d, dict):
            raise ValueError('domain is not a record')
        dk = _akey(d.get('key'))
        o.append('<tr><td class="dom" data-a="sum:dom:%s/lbl">%s</td>' % (dk, _e(d.get('name'))))
        for p, s in sums:
            ds = _rec(_rec(s.get('domains'), 'scores').get(d.get('key')), 'score')
            pk = _akey(p['key'])
            o.append('<td data-a="sum:dom:%s/%s:raw">%s</td><td data-a="sum:dom:%s/%s:scaled">%s</td>'
                     % (dk, pk, _cell(ds.get('raw')), dk, pk, _cell(ds.get('scaled'))))
        o.append('</tr>')
    o.append('<tr class="sum-row"><td class="dom" data-a="sum:sum/lbl">Sum of Scaled Scores</td>%s</tr>'
             % ''.join('<td colspan="2" data-a="sum:sum/%s">%s</td>' % (_akey(p['key']), _cell(s.get('sumScaled'))) for p, s in sums))
    o.append('<tr class="std-row"><td class="dom" data-a="sum:std/lbl">Standard Scores</td>%s</tr>'
             % ''.join('<td colspan="2" data-a="sum:std/%s">%s</td>' % (_akey(p['key']), _std_cell(s)) for p, s in sums))
    o.append('</table>')
    return ''.join(o)


def _legend_table():
    rows = ''.join('<tr><td class="range" data-a="leg:%d/range">%s</td><td data-a="leg:%d/text">%s</td></tr>'
                   % (i, _e(r), i, _e(t)) for i, (r, t) in enumerate(_LEGEND))
    return ('<table class="legend"><tr><th style="width:34mm" data-a="leg:head/range">LEGEND</th>'
            '<th data-a="leg:head/text">INTERPRETATION</th></tr>%s</table>' % rows)


def _content(btype, ctx):
    school, pupil, periods, domains = ctx['school'], ctx['pupil'], ctx['periods'], ctx['domains']
    summaries = ctx['summaries']
    if not isinstance(school, dict) or not isinstance(pupil, dict):
        raise ValueError('school or pupil is not a record')
    if btype == 'depedHeader':
        return ('<div class="dep-head"><span data-a="hdr:republic">Republic of the Philippines</span><br>'
                '<span data-a="hdr:deped">Department of Education</span><br><span data-a="hdr:region" data-fixed="1">'
                + _fill(school.get('region')) + '</span><br><span data-a="hdr:division" data-fixed="1">'
                + _fill(school.get('division')) + '</span><br><span data-a="hdr:district" data-fixed="1">District of '
                + _fill(school.get('district')) + '</span><br><br><span class="sch" data-a="hdr:school" data-fixed="1">'
                + _fill(school.get('school')) + '</span>' + _addr_line(school)
                + '<br><span data-a="hdr:sy" data-fixed="1">S.Y. ' + _fill(school.get('schoolYear')) + '</span></div>')
    if btype == 'coverTitle':
        return '<div class="cover-title" data-a="cov:title">KINDERGARTEN</div>'
    if btype == 'coverSub':
        return ('<div class="cover-sub"><span data-a="cov:sub1">Philippine Early</span><br><span data-a="cov:sub2">'
                'Childhood Development</span><br><span data-a="cov:sub3">(VUV) Checklist</span></div>')
    if btype == 'coverName':
        return ('<div class="cover-fields"><span data-a="cov:nameCap">Name:</span> <span class="fill">%s</span></div>'
                % _full_name(pupil))
    if btype == 'coverMeta':
        return ('<div class="cover-fields"><span data-a="cov:sexCap">Sex:</span> <span class="fill">'
                + _fill(pupil.get('sex')) + '</span><br><span data-a="cov:bdayCap">Birthday:</span> <span class="fill">'
                + _long_date(pupil.get('birthdate')) + '</span><br><span data-a="cov:lrnCap">LRN:</span> '
                + _lrn_boxes(pupil) + '</div>')
    if btype == 'coverSign':
        return ('<div class="sign-row"><div class="sign"><span class="who" data-a="cov:principal" data-fixed="1">'
                + _fill(school.get('principal')) + '</span><span class="role" data-a="cov:principalRole">Principal</span>'
                '</div><div class="sign"><span class="who" data-a="cov:teacher" data-fixed="1">'
                + _fill(school.get('teacher')) + '</span><span class="role" data-a="cov:teacherRole">Teacher</span></div></div>')
    if btype == 'profileIdentity':
        return ('<div class="prof">Child&#39;s Name: <span class="fill" data-bind="name">' + _full_name(pupil)
                + '</span><br>Sex: <span class="fill short" data-bind="sex">' + _fill(pupil.get('sex'))
                + '</span>&nbsp;&nbsp;Date of Birth: <span class="fill short" data-bind="birthdate">'
                + _long_date(pupil.get('birthdate')) + '</span><br>Address: <span class="fill" data-bind="address">'
                + _fill(pupil.get('address')) + '</span></div>')
    if btype == 'handedness':
        hand = _txt(pupil.get('handedness')).lower()

        def box(v):
            return '<span class="bx" data-hand="%s">%s</span>' % (v, '&#10003;' if hand == v else '&nbsp;')
        return ('<div class="hand"><b>Child&#39;s Handedness</b> (Check Appropriate Box)<br><span class="opt">'
                + box('right') + 'Right</span><span class="opt">' + box('left') + 'Left</span><span class="opt">'
                + box('') + 'Not yet established</span></div>')
    if btype == 'parents':
        f = _rec(pupil.get('father'), 'father')
        m = _rec(pupil.get('mother'), 'mother')
        return ('<div class="prof">Father&#39;s Name: <span class="fill" data-bind="father.name">' + _fill(f.get('name'))
                + '</span><br>Occupation: <span class="fill" data-bind="father.occupation">' + _fill(f.get('occupation'))
                + '</span><br>Educational Attainment: <span class="fill" data-bind="father.education">' + _fill(f.get('education'))
                + '</span><br>Mother&#39;s Name: <span class="fill" data-bind="mother.name">' + _fill(m.get('name'))
                + '</span><br>Occupation: <span class="fill" data-bind="mother.occupation">' + _fill(m.get('occupation'))
                + '</span><br>Educational Attainment: <span class="fill" data-bind="mother.education">' + _fill(m.get('education'))
                + '</span></div>')
    if btype == 'summaryTable':
        return _summary_table(summaries, periods, domains)
    if btype == 'interpTable':
        return _interp_table(_sums(summaries, periods))
    if btype == 'legendTable':
        return _legend_table()
    if btype == 'caveats':
        return _caveats(_sums(summaries, periods))
    if btype == 'footer':
        return _foot(school, ctx.get('pageLabel', ''), ctx['draft'])
    return ''


def _free(b, layout):
    t = b['type']
    if t == 'image':
        src = b.get('src') or ''
        if not isinstance(src, str):
            return ''
        img = (layout.get('assets') or {}).get(src)
        return '<img src="%s" alt="">' % _e(img) if img else ''
    if t == 'text':
        r = sanitize(b.get('rich') or '')
        return _close(r) if r else _e(b.get('text') or '')
    return ''


# ---- data-field blocks --------------------------------------------------------------------

def _date_text(value, fmt):
    t = _txt(value).strip()
    if len(t) == 10 and t[4] == '-' and t[7] == '-':
        try:
            y, m, d = int(t[0:4]), int(t[5:7]), int(t[8:10])
        except ValueError:
            return t
        if 1 <= m <= 12:
            if fmt == 'numeric':
                return '%02d/%02d/%04d' % (m, d, y)
            if fmt == 'iso':
                return t
            return '%s %d, %d' % (_MONTHS[m - 1], d, y)
    return t


def _name_text(pupil, fmt):
    first, middle, last = (_txt(pupil.get(k)).strip() for k in ('firstName', 'middleName', 'lastName'))
    if fmt in ('last-first', 'last-first-mi'):
        mid = middle[0] + '.' if fmt == 'last-first-mi' and middle else middle
        given = ' '.join(x for x in (first, mid) if x)
        return ', '.join(x for x in (last, given) if x)
    return ' '.join(x for x in (first, middle, last) if x)


def _cased(text, case):
    if case == 'upper':
        return text.upper()
    if case == 'title':
        return ' '.join(w[:1].upper() + w[1:].lower() for w in text.split(' '))
    return text


def _number_text(v):
    return '\u2014' if v is None or v == '' else _text(v)


def _field_text(key, fmt, ctx):
    pupil = _rec(ctx.get('pupil'), 'pupil')
    if key.startswith('pupil.'):
        if key == 'pupil.fullName':
            return _name_text(pupil, fmt)
        if key == 'pupil.middleInitial':
            mid = _txt(pupil.get('middleName')).strip()
            return mid[0] + '.' if mid else ''
        if key == 'pupil.lrn':
            return ''.join([c for c in _txt(pupil.get('lrn')) if c.isdigit()][:12])
        if key == 'pupil.birthdate':
            return _date_text(pupil.get('birthdate'), fmt)
        if key == 'pupil.sex':
            s = _txt(pupil.get('sex')).strip()
            return s[0].upper() if fmt == 'letter' and s else s
        if key == 'pupil.handedness':
            h = _txt(pupil.get('handedness')).lower()
            return {'right': 'Right', 'left': 'Left'}.get(h, 'Not yet established')
        v = pupil
        for part in key.split('.')[1:]:
            if not isinstance(v, dict):
                return None
            v = v.get(part)
        if v is None or isinstance(v, dict):
            return ''
        return _text(v)
    if key.startswith('school.'):
        return _txt(_rec(ctx.get('school'), 'school').get(key[len('school.'):]))
    if key == 'section.name':
        return _txt(_rec(ctx.get('section'), 'section').get('name'))
    m = _RESULT_RE.match(key) or _SCORE_RE.match(key)
    if not m:
        return None
    period = m.group(1)
    for p in ctx.get('periods') or []:
        if not isinstance(p, dict):
            raise ValueError('period is not a record')
    if not any(p.get('key') == period for p in ctx.get('periods') or []):
        return ''
    s = _rec(_rec(ctx.get('summaries'), 'summaries').get(period), 'summary')
    if m.re is _SCORE_RE:
        d = _rec(_rec(s.get('domains'), 'scores').get(m.group(2)), 'score')
        return _number_text(d.get(m.group(3)))
    name = m.group(2)
    if name == 'dateAssessed':
        return _date_text(s.get('dateAssessed'), fmt)
    if name == 'age':
        return _txt(s.get('ageLabel'))
    if name == 'sumScaled':
        return _number_text(s.get('sumScaled'))
    if name == 'standard':
        return _txt(s.get('standardText')) if s.get('standardText') else _number_text(s.get('standard'))
    return _txt(_rec(s.get('interpretation'), 'interpretation').get('label'))


def _field(b, ctx):
    key = b.get('field') or ''
    kind = field_kind(key)
    cls = 'fld' + (' fld-line' if b.get('underline') else '')
    if kind is None:
        return '<span class="%s fld-empty">&nbsp;</span>' % cls
    fmt = b.get('format') or FIELD_FORMATS[kind][0]
    row = _FIELD_BY_KEY.get(key)
    bind = ' data-bind="%s"' % _e(row[1]) if row and row[1] else ''
    if key == 'pupil.lrn' and fmt == 'boxes':
        inner = _lrn_boxes(_rec(ctx.get('pupil'), 'pupil'))
    else:
        text = _field_text(key, fmt, ctx) or ''
        text = _cased(text, b.get('case') or '')
        inner = _e(text) if text.strip() else '&nbsp;'
    return '<span class="' + cls + '"' + bind + '>' + inner + '</span>'


# ---- checklist flow and page plan ---------------------------------------------------------

def _flow_blocks(layout):
    """(sheet index, block index, block) of every flow block, sheets and blocks in stored order."""
    out = []
    for si, sh in enumerate(layout.get('sheets') or []):
        for bi, b in enumerate(sh.get('blocks') or []):
            if b['type'] == 'domainFlow':
                out.append((si, bi, b))
    return out


def _assign_places(layout, domains):
    """The domain indexes each flow block prints, by the block's place (sheet index, block index)."""
    index = {}
    for i, d in enumerate(domains):
        index[d.get('key')] = i
    flows = _flow_blocks(layout)
    claimed, result = set(), {}
    for si, bi, b in flows:
        if isinstance(b['domains'], list):
            picked = [index[k] for k in b['domains'] if k in index and k not in claimed]
            claimed |= {domains[i].get('key') for i in picked}
            result[(si, bi)] = picked
    rest = [i for i, d in enumerate(domains) if d.get('key') not in claimed or d.get('key') is None]
    first = True
    for si, bi, b in flows:
        if not isinstance(b['domains'], list):
            result[(si, bi)] = rest if first else []
            first = False
    return result


def assign_domains(layout, domains):
    """The assignment by block id: list blocks first, then the open ones; a later id wins."""
    places = _assign_places(layout, domains)
    flows = _flow_blocks(layout)
    out = {}
    for listed in (True, False):
        for si, bi, b in flows:
            if isinstance(b['domains'], list) == listed:
                out[b['id']] = [domains[i] for i in places[(si, bi)]]
    return out


def flow_pt(block, theme):
    size = (block.get('style') or {}).get('size')
    return _num(size, 4.0, SIZE_MAX, theme['base'])


def _domain_pages_needed(domains, periods, box_h_mm, base_pt, columns=1):
    extra = max(0, len(periods) - 2)
    per_row = base_pt / 9.5 * 7.764705882352941 * (extra * 0.12 + 1.0)
    rows = int(box_h_mm / per_row)
    cols = max(1, int(columns))
    capacity = max(6, rows * cols)
    pages, cur, used = [], [], 0
    for d in domains:
        need = len(d.get('items') or []) + 3
        if cur and used + need > capacity:
            pages.append(cur)
            cur, used = [], 0
        cur.append(d)
        used += need
    if cur:
        pages.append(cur)
    return pages


def _flow_wrap(b, html):
    cols = int(b.get('columns') or 1)
    if cols <= 1 or html.count('<table class="dom"') <= 1:
        return html
    return '<div class="flowcols" style="column-count:%d">%s</div>' % (cols, html)


def _plan(layout, domains, periods):
    """The page plan, each entry with the domain indexes of its group under 'groupIdx'."""
    domains = domains or []
    periods = periods or _periods({})
    places = _assign_places(layout, domains)
    entries = []
    for si, sh in enumerate(layout.get('sheets') or []):
        blocks = sh.get('blocks') or []
        if not blocks:
            continue
        flow = next(((bi, b) for bi, b in enumerate(blocks) if b['type'] == 'domainFlow'), None)
        groups = [None]
        overflow = None
        if flow:
            bi, fb = flow
            mine = places.get((si, bi), [])
            if mine:
                wrapped = [{'i': i, 'items': domains[i].get('items')} for i in mine]
                pages = _domain_pages_needed(wrapped, periods, fb['h'], flow_pt(fb, layout['theme']), fb.get('columns') or 1)
                groups = [[d['i'] for d in g] for g in pages] or [[]]
            else:
                groups = [[]]
            if sh.get('repeat', True) is False and len(groups) > 1:
                overflow = {'blockId': fb['id'], 'holds': len(mine), 'fits': len(groups[0]), 'pages': len(groups),
                            'groups': [[domains[i] for i in g] for g in groups]}
                groups = [None]
        for index, g in enumerate(groups):
            entries.append({'key': sh['key'], 'label': sh['label'], 'index': index, 'total': len(groups),
                            'flowId': flow[1]['id'] if flow else None,
                            'group': None if g is None else [domains[i] for i in g], 'overflow': overflow,
                            'groupIdx': g, 'sheet': si, 'flowAt': flow[0] if flow else None})
    for n, e in enumerate(entries, 1):
        e['pageNo'] = n
        e['totalPages'] = len(entries)
        e['pageLabel'] = e['label'] if e['total'] == 1 else '%s page %d of %d' % (e['label'], e['index'] + 1, e['total'])
    return entries


def page_plan(layout, domains=None, periods=None):
    keys = ['key', 'label', 'index', 'total', 'flowId', 'group', 'overflow', 'pageNo', 'totalPages', 'pageLabel']
    return [{k: e[k] for k in keys} for e in _plan(layout, domains, periods)]


# ---- sheet and booklet --------------------------------------------------------------------

def _sheet(sh, layout, ctx, styles, flows, index=0, total=1):
    """One page; `flows` maps a flow block's position in the sheet to its tables."""
    order = sorted(enumerate(sh['blocks']), key=lambda ib: ib[1]['z'])
    out = ['<div class="sheet">', _draft_mark(ctx['draft'])]
    for bi, b in order:
        show = b.get('show') or 'all'
        if show == 'first' and index != 0:
            continue
        if show == 'last' and index != total - 1:
            continue
        t = b['type']
        if t == 'domainFlow':
            inner = _flow_wrap(b, cell_html(flows.get(bi, ''), b.get('cells'), None, b.get('merges')))
        elif t == 'field':
            inner = _field(b, ctx)
        elif t in CONTENT_BLOCKS:
            inner = cell_html(_content(t, ctx), b.get('cells'), None, b.get('merges'))
        else:
            inner = _free(b, layout)
        cls = 'blk' + {'text': ' free-text', 'image': ' is-image', 'field': ' is-field'}.get(t, '')
        out.append('<div class="%s" data-id="%s" data-type="%s" style="%s">%s</div>'
                   % (cls, _e(b['id']), _e(t), styles[bi], inner))
    out.append('</div>')
    return ''.join(out)


def _page_css(layout, paper):
    if paper == 'printer':
        return '<style>@page { margin: 0; }</style>'
    if paper in ('portrait', 'landscape'):
        o = paper
    else:
        o = 'landscape' if layout['page']['size'] == 'A4-landscape' else 'portrait'
    return '<style>@page { size: A4 %s; margin: 0; }</style>' % o


def build_booklet(job):
    payload, layout = job['payload'], job['layout']
    school = payload.get('school') or {}
    section = payload.get('section') or {}
    domains = payload.get('domains') or []
    pupils = payload.get('pupils') or []
    draft = bool(payload.get('draft'))
    periods = _periods(payload)
    if not pupils:
        raise ValueError('There is no pupil to print.')
    if not domains:
        raise ValueError('The checklist could not be read.')
    places = _assign_places(layout, domains)
    plan = _plan(layout, domains, periods)
    sheets = layout['sheets']
    out = []
    for pi, pupil in enumerate(pupils):
        ctx = {'school': school, 'section': section, 'pupil': pupil, 'periods': periods, 'domains': domains,
               'summaries': pupil.get('summaries') or {}, 'draft': draft, 'pageLabel': ''}

        def tables(group):
            return ''.join(job['tables'][pi][i] for i in (group or []))
        for e in plan:
            si = e['sheet']
            sh = sheets[si]
            ctx['pageLabel'] = e['pageLabel']
            flows = {}
            for bi, b in enumerate(sh['blocks']):
                if b['type'] != 'domainFlow':
                    continue
                flows[bi] = tables(e['groupIdx']) if bi == e['flowAt'] else tables(places.get((si, bi)))
            out.append(_sheet(sh, layout, ctx, job['styles'][si], flows, e['index'], e['total']))
    if len(pupils) == 1:
        title = job['file_name']
    else:
        title = (_e(section.get('name')) if section.get('name') else 'Section') + ' - VUV Checklists'
    return job['prefix'] + _page_css(layout, payload.get('paper')) + '<!-- %s -->' % title + ''.join(out)


# ---- the job runner -----------------------------------------------------------------------

def run(job):
    kind = job['kind']
    if kind == 'cells':
        report = [] if job.get('report') else None
        html = cell_html(job['inner'], job.get('overrides'), report, job.get('merges'))
        return {'html': html, 'report': report}
    if kind == 'scan':
        recs = _scan_cells(job['inner']) if job['mode'] == 'cells' else _scan_lines(job['inner'])
        return [{k: r[k] for k in ('ord', 'row', 'col', 'cs', 'rs', 'tag', 'attrs', 'body', 'anchor')} for r in recs]
    if kind == 'plan':
        return {'plan': page_plan(job['layout'], job.get('domains'), job.get('periods')),
                'assigned': assign_domains(job['layout'], job.get('domains') or [])}
    if kind == 'booklet':
        return build_booklet(job)
    raise ValueError('unknown job ' + kind)


if __name__ == '__main__' and not globals().get('NO_MAIN'):
    jobs = json.loads(sys.stdin.buffer.read().decode('utf-8'))
    sys.stdout.write(json.dumps([run(j) for j in jobs]))
