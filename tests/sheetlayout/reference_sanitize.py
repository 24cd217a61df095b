# The rich-text cleaning steps written out with the reference's own regular expressions:
# the oracle of the cleaner and of normalisation tests. With FIXED_POINT true it also takes
# this program's steps that make a cleaned text clean to itself: a style value cut on a blank
# loses the blank, and a result left blank is the empty text.
import html, re
FIXED_POINT = True
RICH_TAGS = ["b", "strong", "i", "em", "u", "s", "br", "span", "div", "p", "ul", "ol", "li", "sub", "sup"]
RICH_STYLES = ["font-size", "font-family", "font-weight", "font-style", "text-decoration", "color", "text-align",
               "line-height"]
TAG_RE = re.compile(r'<\s*(/?)\s*([a-zA-Z0-9]+)([^>]*)>')
STYLE_RE = re.compile(r'style\s*=\s*(\"[^\"]*\"|\'[^\']*\')', re.I)

def clean_style(raw):
    s = html.unescape(raw.strip().strip('"\''))
    out = []
    for decl in s.split(';'):
        if ':' not in decl:
            continue
        name, value = decl.split(':', 1)
        name = name.strip().lower()
        value = re.sub(r'\s+', ' ', value).strip()
        if name not in RICH_STYLES or not value:
            continue
        bad = '()<>\\{}'
        if name == 'font-family':
            value = value.replace('"', "'")
        else:
            bad += '"\''
        if any(c in bad for c in value):
            continue
        out.append(name + ':' + (value[:80].rstrip() if FIXED_POINT else value[:80]))
    return ';'.join(out[:8])

def keep(m):
    name = m.group(2).lower()
    if name not in RICH_TAGS:
        return ''
    if m.group(1) == '/':
        return '</%s>' % name
    sm = STYLE_RE.search(m.group(3) or '')
    style = clean_style(sm.group(1)) if sm else ''
    return '<' + name + (' style="' + html.escape(style, quote=True) + '"' if style else '') + '>'

def sanitize(h):
    if not isinstance(h, str) or not h.strip():
        return ''
    for n in ['script', 'style', 'iframe', 'object', 'embed', 'svg', 'link']:
        h = re.sub(r'<\s*%s\b.*?<\s*/\s*%s\s*>' % (n, n), '', h, flags=re.I | re.S)
        h = re.sub(r'<\s*/?\s*%s\b[^>]*>' % n, '', h, flags=re.I)
    out, i = [], 0
    while i < len(h):
        lt = h.find('<', i)
        if lt < 0:
            out.append(h[i:])
            break
        out.append(h[i:lt])
        if h.startswith('<!--', lt) and h.find('-->', lt + 4) >= 0:
            i = h.find('-->', lt + 4) + 3
            continue
        m = TAG_RE.match(h, lt)
        if m:
            out.append(keep(m))
            i = m.end()
            continue
        out.append('&lt;')
        i = lt + 1
    r = ''.join(out)
    if len(r) > 20000:
        r = r[:20000]
        lt = r.rfind('<')
        if lt >= 0 and r.find('>', lt) < 0:
            r = r[:lt]
    if FIXED_POINT and not r.strip():
        return ''
    return r
