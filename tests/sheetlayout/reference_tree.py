# The HTML parser's tree building for the elements a printed rich text can hold, written out
# from the standard's "in body" rules (stack of open elements, active formatting elements with
# their reconstruction and the adoption agency, the scopes, a paragraph closed by a block and a
# list item by the next one). It knows nothing of the program's own balancing.
#
# main() reads a JSON list of cases {text, context} on standard input, context one of "span" (an
# anchored span line in its block), "div" (an anchored div line), "block" (a text block's own
# element) or "td" (a table cell). Parses the text where the context's element is the current
# node and writes one answer per case:
#   inside    every node the text makes lies inside the context's element, and when the text
#             ends the open elements and the active formatting elements are what they were;
#   why       the first thing that went wrong, when not inside;
#   balanced  the text made no parse error and closed nothing by implication: each end tag met
#             its element as the current node, and the text left nothing open.
# main_tree() answers, for the same cases, the markup of the text in its context as a page holds
# it and the tree these rules build of it, serialised as a browser serialises it: the test
# that holds these rules against Chromium's own reading.
import html, json, sys

SPECIAL = set('''address applet area article aside base basefont bgsound blockquote body br button caption
center col colgroup dd details dir div dl dt embed fieldset figcaption figure footer form frame frameset h1 h2
h3 h4 h5 h6 head header hgroup hr html iframe img input keygen li link listing main marquee menu meta nav
noembed noframes noscript object ol p param plaintext pre script search section select source style summary
table tbody td template textarea tfoot th thead title tr track ul wbr xmp'''.split())
SCOPE = {'applet', 'caption', 'html', 'table', 'td', 'th', 'marquee', 'object', 'template'}
LIST_ITEM_SCOPE = SCOPE | {'ol', 'ul'}
BUTTON_SCOPE = SCOPE | {'button'}
IMPLIED = {'dd', 'dt', 'li', 'optgroup', 'option', 'p', 'rb', 'rp', 'rt', 'rtc'}
FORMATTING = {'a', 'b', 'big', 'code', 'em', 'font', 'i', 'nobr', 's', 'small', 'strike', 'strong', 'tt', 'u'}
# Start tags that close an open paragraph before their element is inserted.
CLOSES_P = set('''address article aside blockquote center details dialog dir div dl fieldset figcaption figure
footer header hgroup main menu nav ol p search section summary ul'''.split())
VOID = {'area', 'br', 'embed', 'img', 'keygen', 'wbr', 'input', 'param', 'source', 'track', 'hr', 'col', 'base',
        'link', 'meta'}
MARKER = object()


class Node:
    def __init__(self, name, attrs=(), text=None, made_by_text=False):
        self.name, self.attrs, self.text = name, tuple(attrs), text
        self.children, self.parent = [], None
        self.made_by_text = made_by_text

    def append(self, child):
        if child.parent is not None:
            child.parent.children.remove(child)
        child.parent = self
        self.children.append(child)

    def inside(self, ancestor):
        n = self
        while n is not None:
            if n is ancestor:
                return True
            n = n.parent
        return False


def tokens(s):
    """The tag and character tokens of the tokenizer's data state (comments and declarations
    are skipped; attribute values may be quoted; character references are decoded)."""
    i, text = 0, []
    while i < len(s):
        c = s[i]
        if c != '<':
            text.append(c)
            i += 1
            continue
        nxt = s[i + 1] if i + 1 < len(s) else ''
        end = nxt == '/'
        j = i + 2 if end else i + 1
        if j < len(s) and s[j].isascii() and s[j].isalpha():
            if text:
                yield ('text', html.unescape(''.join(text)))
                text = []
            k = j
            while k < len(s) and s[k] not in '\t\n\f />':
                k += 1
            name = s[j:k].lower()
            attrs = []
            while k < len(s) and s[k] != '>':
                if s[k] in '\t\n\f /':
                    k += 1
                    continue
                a = k
                while k < len(s) and s[k] not in '\t\n\f />=':
                    k += 1
                aname, value = s[a:k].lower(), ''
                while k < len(s) and s[k] in '\t\n\f ':
                    k += 1
                if k < len(s) and s[k] == '=':
                    k += 1
                    while k < len(s) and s[k] in '\t\n\f ':
                        k += 1
                    if k < len(s) and s[k] in '"\'':
                        q = s.index(s[k], k + 1) if s[k] in s[k + 1:] else len(s)
                        value, k = s[k + 1:q], q + 1
                    else:
                        a = k
                        while k < len(s) and s[k] not in '\t\n\f >':
                            k += 1
                        value = s[a:k]
                attrs.append((aname, html.unescape(value)))
            if k >= len(s):
                return  # a tag cut off by the end of the input is dropped
            yield ('end' if end else 'start', name, attrs)
            i = k + 1
        elif end and nxt == '/' and j < len(s) and s[j] == '>':
            i = j + 1
        elif nxt == '!' or (end and j < len(s)) or nxt == '?':
            gt = s.find('>', i)
            i = len(s) if gt < 0 else gt + 1
        else:
            text.append('<')
            i += 1
    if text:
        yield ('text', html.unescape(''.join(text)))


class Builder:
    def __init__(self, context):
        html, body = Node('html'), Node('body')
        html.append(body)
        sheet, blk = Node('div', [('class', 'sheet')]), Node('div', [('class', 'blk')])
        body.append(sheet)
        sheet.append(blk)
        self.stack, self.active = [html, body, sheet, blk], []
        if context == 'span':
            head, line = Node('div', [('class', 'dep-head')]), Node('span', [('class', 'sch')])
            blk.append(head)
            head.append(line)
            self.stack += [head, line]
        elif context == 'div':
            line = Node('div', [('class', 'cover-title')])
            blk.append(line)
            self.stack.append(line)
        elif context == 'td':
            table, tbody, tr, line = Node('table'), Node('tbody'), Node('tr'), Node('td')
            blk.append(table)
            table.append(tbody)
            tbody.append(tr)
            tr.append(line)
            self.stack += [table, tbody, tr, line]
            self.active.append(MARKER)
        else:
            line = blk
        self.line, self.parent0 = line, line.parent
        self.stack0, self.active0 = list(self.stack), list(self.active)
        self.made, self.errors = [], []

    # ---- helpers of the standard ----
    def cur(self):
        return self.stack[-1]

    def error(self, what):
        self.errors.append(what)

    def in_scope(self, name, bounds):
        for node in reversed(self.stack):
            if node.name == name:
                return True
            if node.name in bounds:
                return False
        return False

    def insert(self, name, attrs):
        node = Node(name, attrs, made_by_text=True)
        self.made.append(node)
        self.cur().append(node)
        self.stack.append(node)
        return node

    def pop(self, implied=False):
        node = self.stack.pop()
        if implied:
            self.error('closed by implication: ' + node.name)
        return node

    def pop_until(self, name):
        # Pops to the element of that name: any element above it is closed by implication.
        while self.cur().name != name:
            self.pop(implied=True)
        self.pop()

    def generate_implied(self, but=None):
        while self.cur().name in IMPLIED and self.cur().name != but:
            self.pop(implied=True)

    def close_p(self):
        self.generate_implied('p')
        if self.cur().name != 'p':
            self.error('a paragraph closed over an open element')
        self.pop_until('p')

    def push_active(self, node):
        same = 0
        for k in range(len(self.active) - 1, -1, -1):
            e = self.active[k]
            if e is MARKER:
                break
            if e.name == node.name and e.attrs == node.attrs:
                same += 1
                if same == 3:
                    del self.active[k]  # the earliest of three alike
                    break
        self.active.append(node)

    def reconstruct(self):
        if not self.active or self.active[-1] is MARKER or self.active[-1] in self.stack:
            return
        k = len(self.active) - 1
        while k > 0:
            e = self.active[k - 1]
            if e is MARKER or e in self.stack:
                break
            k -= 1
        for k in range(k, len(self.active)):
            e = self.active[k]
            node = self.insert(e.name, e.attrs)
            self.active[k] = node

    # ---- tokens ----
    def text(self, s):
        self.reconstruct()
        node = Node('#text', text=s, made_by_text=True)
        self.made.append(node)
        self.cur().append(node)

    def start(self, name, attrs):
        if name in CLOSES_P or name in ('h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'pre', 'listing', 'dl'):
            if self.in_scope('p', BUTTON_SCOPE):
                self.error('a paragraph closed by ' + name)
                self.close_p()
            self.insert(name, attrs)
        elif name in ('li', 'dd', 'dt'):
            stop = ('li',) if name == 'li' else ('dd', 'dt')
            for node in reversed(self.stack):
                if node.name in stop:
                    self.generate_implied(node.name)
                    self.error('a list item closed by the next one')
                    self.pop_until(node.name)
                    break
                if node.name in SPECIAL and node.name not in ('address', 'div', 'p'):
                    break
            if self.in_scope('p', BUTTON_SCOPE):
                self.error('a paragraph closed by ' + name)
                self.close_p()
            self.insert(name, attrs)
        elif name in FORMATTING:
            self.reconstruct()
            self.push_active(self.insert(name, attrs))
        elif name in VOID:
            self.reconstruct()
            self.insert(name, attrs)
            self.pop()
        else:
            self.reconstruct()
            self.insert(name, attrs)

    def end(self, name):
        if name == 'br':
            self.error('</br>')
            self.start('br', [])
        elif name == 'p':
            if not self.in_scope('p', BUTTON_SCOPE):
                self.error('</p> without a paragraph')
                self.insert('p', [])
            self.close_p()
        elif name in ('li',):
            if not self.in_scope(name, LIST_ITEM_SCOPE):
                self.error('</li> without a list item')
                return
            self.generate_implied(name)
            self.pop_until(name)
        elif name in CLOSES_P or name in ('h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'pre', 'listing', 'dl', 'dd', 'dt'):
            if not self.in_scope(name, SCOPE):
                self.error('</%s> out of scope' % name)
                return
            self.generate_implied()
            self.pop_until(name)
        elif name in FORMATTING:
            self.adoption(name)
        else:
            self.any_other_end(name)

    def any_other_end(self, name):
        for node in reversed(self.stack):
            if node.name == name:
                self.generate_implied(name)
                while self.stack[-1] is not node:
                    self.pop(implied=True)
                self.pop()
                return
            if node.name in SPECIAL:
                self.error('</%s> stopped at %s' % (name, node.name))
                return

    def adoption(self, subject):
        if self.cur().name == subject and self.cur() not in self.active:
            self.pop()
            return
        for _ in range(8):
            fe = None
            for k in range(len(self.active) - 1, -1, -1):
                e = self.active[k]
                if e is MARKER:
                    break
                if e.name == subject:
                    fe = e
                    break
            if fe is None:
                self.any_other_end(subject)
                return
            if fe not in self.stack:
                self.error('formatting element not open')
                self.active.remove(fe)
                return
            if not self.in_scope_node(fe):
                self.error('formatting element out of scope')
                return
            if fe is not self.cur():
                self.error('formatting element is not the current node')
            at = self.stack.index(fe)
            furthest = next((n for n in self.stack[at + 1:] if n.name in SPECIAL), None)
            if furthest is None:
                while self.stack[-1] is not fe:
                    self.pop(implied=True)
                self.pop()
                self.active.remove(fe)
                return
            self.error('adoption agency')
            common = self.stack[at - 1]
            bookmark = self.active.index(fe)
            node = last = furthest
            inner = 0
            node_at = self.stack.index(node)
            while True:
                inner += 1
                node_at -= 1
                node = self.stack[node_at]
                if node is fe:
                    break
                if inner > 3 and node in self.active:
                    self.active.remove(node)
                if node not in self.active:
                    del self.stack[node_at]
                    continue
                clone = Node(node.name, node.attrs, made_by_text=True)
                self.made.append(clone)
                self.active[self.active.index(node)] = clone
                self.stack[node_at] = clone
                node = clone
                if last is furthest:
                    bookmark = self.active.index(clone) + 1
                node.append(last)
                last = node
            common.append(last)
            clone = Node(fe.name, fe.attrs, made_by_text=True)
            self.made.append(clone)
            for child in list(furthest.children):
                clone.append(child)
            furthest.append(clone)
            k = self.active.index(fe)
            if k < bookmark:
                bookmark -= 1
            self.active.remove(fe)
            self.active.insert(bookmark, clone)
            self.stack.remove(fe)
            self.stack.insert(self.stack.index(furthest) + 1, clone)

    def in_scope_node(self, target):
        for node in reversed(self.stack):
            if node is target:
                return True
            if node.name in SCOPE:
                return False
        return False

    def feed(self, s):
        for tok in tokens(s):
            if tok[0] == 'text':
                self.text(tok[1])
            elif tok[0] == 'start':
                self.start(tok[1], tok[2])
            else:
                self.end(tok[1])
            # The context's own elements stay open while the text is read.
            if self.stack[:len(self.stack0)] != self.stack0:
                return 'the text closed an element around it'
        if self.stack != self.stack0:
            return 'the text left %s open' % ' '.join(n.name for n in self.stack[len(self.stack0):])
        if self.active != self.active0:
            return 'the text left formatting elements active'
        for node in self.made:
            if not node.inside(self.line):
                return 'a node of the text lies outside its element'
        if self.line.parent is not self.parent0:
            return 'the element moved'
        return ''


# The markup of each context around a text, as a page would hold it.
PREFIX = {'span': '<div class="sheet"><div class="blk"><div class="dep-head"><span class="sch">',
          'div': '<div class="sheet"><div class="blk"><div class="cover-title">',
          'block': '<div class="sheet"><div class="blk">',
          'td': '<div class="sheet"><div class="blk"><table><tbody><tr><td>'}
SUFFIX = {'span': '</span>AFTER<br><span>after</span></div></div></div>',
          'div': '</div>AFTER</div></div>',
          'block': '</div>AFTER<div class="blk">next</div></div>',
          'td': '</td><td>AFTER</td></tr></tbody></table></div></div>'}


def serialize(node):
    if node.name == '#text':
        return node.text.replace('&', '&amp;').replace('\xa0', '&nbsp;').replace('<', '&lt;').replace('>', '&gt;')
    attrs = ''.join(' %s="%s"' % (k, v.replace('&', '&amp;').replace('\xa0', '&nbsp;').replace('"', '&quot;'))
                    for k, v in node.attrs)
    if node.name in VOID:
        return '<%s%s>' % (node.name, attrs)
    return '<%s%s>%s</%s>' % (node.name, attrs, ''.join(serialize(c) for c in node.children), node.name)


def tree(text, context):
    """The page markup of the text in its context, and the tree these rules build of it, as a
    browser serialises it: the body's content, or for a table cell (whose own end is not read
    here) the cell's content."""
    b = Builder(context)
    for tok in tokens(text if context == 'td' else text + SUFFIX[context]):
        if tok[0] == 'text':
            b.text(tok[1])
        elif tok[0] == 'start':
            b.start(tok[1], tok[2])
        else:
            b.end(tok[1])
    top = b.line if context == 'td' else b.stack0[1]
    return {'page': PREFIX[context] + text + SUFFIX[context], 'tree': ''.join(serialize(c) for c in top.children)}


def verdict(text, context):
    b = Builder(context)
    why = b.feed(text)
    return {'inside': not why, 'why': why, 'balanced': not why and not b.errors}


def main():
    cases = json.load(sys.stdin)
    json.dump([verdict(c['text'], c['context']) for c in cases], sys.stdout)


def main_tree():
    cases = json.load(sys.stdin)
    json.dump([tree(c['text'], c['context']) for c in cases], sys.stdout)


if __name__ == '__main__':
    main()
