// The bridge's page side: the script put into the page before its own scripts run, which gives it
// window.kalvoro, hands a print's page setup to the window and announces the page.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "window/gtk_window.hpp"

namespace window::gtk {

namespace {

// The bridge's page side. METHODS and TOKEN are replaced by JSON texts, PRINT_SETUP by its URI.
// Arguments and answers travel as JSON text, so the keys of every object keep their order (the
// engine's own message values do not); long texts of an answer travel beside it (take_long_texts). The arguments are the real array of the call: an omitted argument is absent and
// an explicit null stays null; undefined becomes null as JSON.stringify has it, so f(1, undefined)
// sends [1, null]. The token keeps the channel to this script: other frames reach the same message
// handler but not it.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kalvoro;
  if (!channel || window.top !== window) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse, stringify = JSON.stringify, slice = String.prototype.slice;
  const token = TOKEN;
  // An answer with long texts comes as [its JSON text, the JSON text of the texts' places, one
  // ASCII text per long text]. A place is [path, parts]: a number takes that many characters from
  // the ASCII text, a text is a run of other characters. The JSON text has a null there.
  const read = answer => {
    if (typeof answer === 'string') return parse(answer);
    const reply = parse(answer[0]), places = parse(answer[1]);
    for (let i = 0; i < places.length; i++) {
      const path = places[i][0], parts = places[i][1], ascii = answer[i + 2];
      let text = '', taken = 0;
      for (let k = 0; k < parts.length; k++) {
        if (typeof parts[k] === 'number') {
          text += slice.call(ascii, taken, taken + parts[k]);
          taken += parts[k];
        } else {
          text += parts[k];
        }
      }
      let at = reply;
      for (let k = 0; k < path.length - 1; k++) at = at[path[k]];
      at[path[path.length - 1]] = text;
    }
    return reply;
  };
  const call = async (method, args) => {
    const text = await post({token, method, args: stringify(args)});
    let reply;
    try { reply = read(text); } catch (e) { throw new Error('The application\'s answer cannot be read.'); }
    if (reply.ok === true) return reply.value;
    throw new Error(String(reply.error));
  };
  const api = {};
  for (const name of METHODS) api[name] = (...args) => call(name, args);
  Object.defineProperty(window, 'kalvoro', {value: Object.freeze({api: Object.freeze(api), ready: true}), enumerable: true});

  // The engine's print starts from a default page setup and ignores @page: the paper the document
  // asks for goes to the window just before the print.
  const MM = {mm: 1, cm: 10, q: 0.25, in: 25.4, pt: 25.4 / 72, pc: 25.4 / 6, px: 25.4 / 96};
  const PAPER = {a5: [148, 210], a4: [210, 297], a3: [297, 420], b5: [176, 250], b4: [250, 353],
                 'jis-b5': [182, 257], 'jis-b4': [257, 364], letter: [215.9, 279.4], legal: [215.9, 355.6],
                 ledger: [279.4, 431.8]};
  const mm = text => {
    const m = /^([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)([a-z]*)$/i.exec(text.trim());
    if (!m) return null;
    const factor = m[2] ? MM[m[2].toLowerCase()] : (Number(m[1]) === 0 ? 1 : undefined);
    return factor === undefined ? null : Number(m[1]) * factor;
  };
  const forPrint = media => !media || media.length === 0 ||
      Array.from(media).some(query => /^\s*(only\s+)?(all|print)\b|^\s*\(/i.test(query));
  const readSize = (text, ask) => {
    let size = null, orientation = null;
    const lengths = [];
    for (const word of text.toLowerCase().split(/\s+/)) {
      if (PAPER[word]) size = PAPER[word].slice();
      else if (word === 'portrait' || word === 'landscape') orientation = word;
      else if (word !== 'auto' && mm(word) !== null) lengths.push(mm(word));
    }
    if (lengths.length) size = [lengths[0], lengths.length > 1 ? lengths[1] : lengths[0]];
    if (size && orientation) {
      const [small, large] = size[0] < size[1] ? size : [size[1], size[0]];
      size = orientation === 'landscape' ? [large, small] : [small, large];
    }
    ask.size = size;
    ask.orientation = size ? null : orientation;
  };
  const pageSetup = () => {
    let found = false;
    const ask = {size: null, orientation: null, margins: [null, null, null, null]};
    const sheet = s => {
      if (!s || s.disabled || !forPrint(s.media)) return;
      let rules;
      try { rules = s.cssRules; } catch (e) { return; }
      visit(rules);
    };
    const visit = rules => {
      for (const rule of rules) {
        if (rule instanceof CSSPageRule) {
          if (rule.selectorText) continue;  // :first, :left, :right and named pages
          found = true;
          const size = rule.style.getPropertyValue('size');
          if (size) readSize(size, ask);
          ['top', 'right', 'bottom', 'left'].forEach((side, i) => {
            const value = rule.style.getPropertyValue('margin-' + side);
            if (value && mm(value) !== null) ask.margins[i] = mm(value);
          });
        } else if (rule instanceof CSSImportRule) {
          if (forPrint(rule.media)) sheet(rule.styleSheet);
        } else if (rule instanceof CSSMediaRule) {
          if (forPrint(rule.media)) visit(rule.cssRules);
        } else if (rule instanceof CSSSupportsRule) {
          if (CSS.supports(rule.conditionText)) visit(rule.cssRules);
        } else if (rule.cssRules) {
          visit(rule.cssRules);
        }
      }
    };
    for (const s of document.styleSheets) sheet(s);
    return found ? ask : null;
  };
  // A synchronous request: the window has the setup before the print begins (a message might come
  // after it). It answers the width, in CSS pixels, that the document is laid out to while printing
  // (see fit_width): left to itself the engine lays a narrow document out 1.25 pixels a point wide,
  // so it prints too large, and rounds the page down to whole pixels, so that a sheet exactly as
  // tall as the paper runs onto the next page. The rule goes once the print is over (the engine may
  // hold a print back until the page's pictures have loaded).
  // The engine, paginating a multi-column flow for print, keeps only its first column's rows;
  // with size and layout containment on the flow it keeps them all (paint containment is left
  // out: it would clip a flow that overflows its block, which prints past it in other engines).
  // The flow's style is brought up to date before the print starts: a print right after the page
  // changed its content otherwise paginates it as it was.
  const CONTAINED = '.flowcols { contain: size layout style !important; }';
  const enginePrint = window.print, Request = XMLHttpRequest;
  const requestOpen = Request.prototype.open, requestSend = Request.prototype.send;
  const fitting = document.createElement('style');
  const unfit = () => fitting.remove();
  Object.defineProperty(window, 'print', {
    configurable: true, writable: true,
    value: function print() {
      let fit = '';
      try {
        const request = new Request();
        requestOpen.call(request, 'GET', 'PRINT_SETUP' + encodeURIComponent(stringify({token, setup: pageSetup()})), false);
        requestSend.call(request);
        const width = parse(request.responseText).width;
        if (typeof width === 'number' && width > 0) fit = 'html { min-width: ' + width + 'px !important; } ';
      } catch (e) {
        // printed on the dialog's defaults
      }
      fitting.textContent = '@media print { ' + fit + CONTAINED + ' }';
      (document.head || document.documentElement).appendChild(fitting);
      window.addEventListener('afterprint', unfit, {once: true});
      document.documentElement.getBoundingClientRect();  // style and layout brought up to date
      return enginePrint.call(window);
    },
  });
  const announce = () => window.dispatchEvent(new Event('kalvoroready'));
  document.addEventListener('DOMContentLoaded', announce, {once: true});
  // document.open drops every listener: announce again to the page written over this one.
  const open = document.open;
  Object.defineProperty(document, 'open', {
    configurable: true, writable: true,
    value: function (...args) {
      const result = open.apply(this, args);
      if (args.length < 3) document.addEventListener('DOMContentLoaded', announce, {once: true});
      return result;
    },
  });
})();)JS";

// Replaces each occurrence of `what` from left to right and resumes the search just past the text
// it put in. Inserted text is therefore never searched again, and a `with` that contains `what`
// cannot make the loop run on.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    // For example, replacing "ab" with "xab" in "abab" finds 0 and gives "xabab". The search
    // resumes at 3, finds "ab" there and gives "xabxab", then resumes at 6 and stops.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

}  // namespace

// Makes the token that the page side sends with every call and every print-setup request. It is 64
// lower-case hex digits, so it needs no escaping beyond the quotes dump_json puts around it, and
// it cannot hold any placeholder name.
std::string random_token() {
    static const char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    // Eight draws, four bytes each, two digits per byte: 64 characters.
    for (int i = 0; i < 8; ++i) {
        unsigned v = rd();
        // Takes the low byte first and shifts it away, four times, so only the low 32 bits of each
        // draw are used. A draw of 0x12345678 adds "78563412".
        for (int k = 0; k < 4; ++k, v >>= 8) {
            // The high nibble comes first, so the byte 0x3c is written as "3c".
            out += HEX[(v >> 4) & 0xF];
            out += HEX[v & 0xF];
        }
    }
    // A fresh random_device is used on each call, so every window gets its own token.
    return out;
}

// Fills the three placeholders of BRIDGE_SCRIPT. find is case-sensitive, so the script's
// lower-case word token is left alone, and each placeholder occurs once. TOKEN becomes a JSON
// string, so the script's line reads as a quoted string constant that every message then carries.
std::string bridge_script(const std::string& token, const std::vector<std::string>& methods) {
    // The token (hex digits) first, so that no operation's name can be taken for a placeholder.
    std::string source = replace_all(BRIDGE_SCRIPT, "TOKEN", common::dump_json(Json(token)));
    // PRINT_SETUP goes in as it stands, with no escaping, between the single quotes of the print
    // override's request address. It must therefore hold no single quote, backslash or line break.
    // The page appends the URI-encoded JSON of the token and the page setup to it, so a
    // synchronous GET asks the window for the setup before the engine's print begins.
    source = replace_all(std::move(source), "PRINT_SETUP", PRINT_SETUP);
    // METHODS goes in last, so a method name that contains TOKEN or PRINT_SETUP stays as written.
    // The JSON array of names becomes the list the script loops over, giving each name a function
    // in the frozen window.kalvoro.api that posts the name, the token and the arguments. An empty
    // list gives an api with no methods, while ready is still true.
    return replace_all(std::move(source), "METHODS", common::dump_json(Json(methods)));
}

}  // namespace window::gtk
