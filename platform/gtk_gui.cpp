// The desktop window: one GtkWindow holding a WebKitWebView, the page's bridge to the back end,
// the window's dialogs, and the services around it (the page's side is described in window.hpp).
//
// The page is loaded as HTML text under "kalvoro://app/". The scheme is registered, so the page
// has a proper, secure origin and its storage lasts between runs, but serves nothing; it only
// takes the page setup of a print from the bridge script.
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/gtk_print.hpp"
#include "platform/window.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr const char* SCHEME = "kalvoro";
constexpr const char* BASE_URI = "kalvoro://app/";
constexpr const char* CHANNEL = "kalvoro";
constexpr const char* MESSAGE_SIGNAL = "script-message-with-reply-received::kalvoro";

// Every http, https, ws and wss request of the page is blocked: the page is offline by design.
// The rule language has no alternation, hence one rule per scheme pair. The identifier names the
// compiled form kept in the storage folder; change it whenever the rules change.
constexpr const char* FILTER_ID = "kalvoro-offline-1";
constexpr const char* FILTER_RULES =
    R"([{"trigger":{"url-filter":"^https?:"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^wss?:"},"action":{"type":"block"}}])";

// Well within the ten seconds after which the engine renews an idle context for script values.
constexpr gint64 CONTEXT_FRESH_US = 5 * G_USEC_PER_SEC;

constexpr const char* REFUSED_CALL = "This page may not call the application.";
constexpr const char* PRINT_WAIT_TEXT =
    "A print is on its way to the printer. The application ends once it has been handed over.";
// Before the stop's own text, when a print went with the page.
constexpr const char* PRINT_LOST_TEXT = "The page could not be printed.";
// Where the bridge script hands over the page setup of a print, followed by its JSON text.
constexpr std::string_view PRINT_SETUP = "kalvoro://app/print-setup?";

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

const common::Logger& logger() {
    static const common::Logger log("window");
    return log;
}

[[noreturn]] void window_gone() { throw std::runtime_error("The application window is gone."); }

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

std::string random_token() {
    static const char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        unsigned v = rd();
        for (int k = 0; k < 4; ++k, v >>= 8) {
            out += HEX[(v >> 4) & 0xF];
            out += HEX[v & 0xF];
        }
    }
    return out;
}

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// A link the system's browser or mail program should open instead of the web view.
bool is_outside_link(const char* uri) {
    char* scheme = g_uri_parse_scheme(uri);
    if (!scheme) return false;
    std::string s(scheme);
    g_free(scheme);
    for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s == "http" || s == "https" || s == "mailto";
}

// A dialog's file types: "Label (*.a;*.b)" gives a filter named by the whole text with the
// patterns in its last parentheses (separated by ';' or blanks).
struct FileType {
    std::string name;
    std::vector<std::string> patterns;
};

std::vector<FileType> parse_file_types(const FileTypes& types) {
    std::vector<FileType> out;
    for (const std::string& type : types) {
        std::size_t close = type.rfind(')');
        std::size_t open = close == std::string::npos ? std::string::npos : type.rfind('(', close);
        FileType ft{type, {}};
        if (open != std::string::npos) {
            std::string current;
            for (char c : type.substr(open + 1, close - open - 1)) {
                if (c == ';' || c == ' ' || c == '\t') {
                    if (!current.empty()) ft.patterns.push_back(std::move(current));
                    current.clear();
                } else {
                    current += c;
                }
            }
            if (!current.empty()) ft.patterns.push_back(std::move(current));
        }
        if (ft.patterns.empty()) {
            throw common::ValueError("The file type " + common::quoted(type) +
                                     " names no pattern in parentheses.");
        }
        out.push_back(std::move(ft));
    }
    return out;
}

// GTK 3 matches patterns case-sensitively; files named on other systems often carry their
// extension in capitals, so every ASCII letter outside a bracket expression matches both cases.
std::string caseless_pattern(const std::string& pattern) {
    std::string out;
    bool in_brackets = false;
    for (char c : pattern) {
        if (in_brackets) {
            out += c;
            if (c == ']') in_brackets = false;
        } else if (c == '[') {
            out += c;
            in_brackets = true;
        } else if (g_ascii_isalpha(c)) {
            out += '[';
            out += static_cast<char>(g_ascii_tolower(c));
            out += static_cast<char>(g_ascii_toupper(c));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void add_filters(GtkWidget* dialog, const std::vector<FileType>& types) {
    for (const FileType& type : types) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, type.name.c_str());
        for (const std::string& p : type.patterns) gtk_file_filter_add_pattern(filter, caseless_pattern(p).c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
}

// Runs a dialog modally and destroys it afterwards. `read` takes the answer while the dialog
// still exists. The extra reference keeps the dialog valid when its parent goes meanwhile.
template <class Read>
auto run_dialog(GtkWidget* dialog, Read read) {
    g_object_ref(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    auto answer = read(response);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return answer;
}

const char* gtk_text(const char* text) { return g_dgettext("gtk30", text); }

// What the GL driver names its renderer, asked of EGL without a window in a child process that
// ends at once, so that this process never loads the driver (nor starts its threads). Empty when
// the child could not tell; nullopt when it crashed or hung on the way.
std::optional<std::string> probe_renderer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::string();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::string();
    }
    if (child == 0) {
        // Only the loader and EGL from here on: the process had no other thread busy with them
        // (GTK is not started yet).
        ::close(out[0]);
        std::string renderer;
        if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL)) {
            auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(egl, "eglGetProcAddress"));
            auto display_of = proc ? reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(proc("eglGetPlatformDisplayEXT"))
                                   : nullptr;
            auto init = proc ? reinterpret_cast<PFNEGLINITIALIZEPROC>(proc("eglInitialize")) : nullptr;
            auto bind = proc ? reinterpret_cast<PFNEGLBINDAPIPROC>(proc("eglBindAPI")) : nullptr;
            auto create = proc ? reinterpret_cast<PFNEGLCREATECONTEXTPROC>(proc("eglCreateContext")) : nullptr;
            auto make_current = proc ? reinterpret_cast<PFNEGLMAKECURRENTPROC>(proc("eglMakeCurrent")) : nullptr;
            using GetString = const unsigned char* (*)(unsigned);
            auto get_string = proc ? reinterpret_cast<GetString>(proc("glGetString")) : nullptr;
            EGLDisplay display =
                display_of ? display_of(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
            EGLint major = 0, minor = 0;
            const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
            if (display != EGL_NO_DISPLAY && init && init(display, &major, &minor) && bind && create &&
                make_current && get_string && bind(EGL_OPENGL_ES_API)) {
                EGLContext context = create(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
                if (context != EGL_NO_CONTEXT && make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
                    constexpr unsigned GL_RENDERER_NAME = 0x1F01;
                    if (const unsigned char* name = get_string(GL_RENDERER_NAME)) {
                        renderer = reinterpret_cast<const char*>(name);
                    }
                }
            }
        }
        ssize_t written = ::write(out[1], renderer.data(), renderer.size());
        (void)written;
        ::_exit(0);
    }
    ::close(out[1]);
    std::string renderer;
    bool hung = false;
    // A driver that takes longer than this to start is not one to paint with.
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    for (;;) {
        const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
        pollfd p{out[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            hung = true;
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        renderer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (hung || !WIFEXITED(status)) return std::nullopt;
    return renderer;
}

// Whether GL would paint on the processor: with no DRM render node, or with a driver that gives
// a software renderer (a virtual GPU without 3-D has a node and still renders in software). That
// driver's crashes take the page with them, and it is no faster than painting without GL.
bool software_gl() {
    bool node = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) node = true;
    }
    if (!node) return true;
    std::optional<std::string> renderer = probe_renderer();
    if (!renderer) return true;  // the driver fell over before it could name itself
    std::string name = *renderer;
    for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
    return name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos ||
           name.find("swrast") != std::string::npos;
}

// Decided once, before GTK starts (see gtk_gui).
bool gl_in_software = false;

// Loads the compiled network filter from `folder`, compiling and storing it first when it is
// not there. Waits in a nested loop: the filter must be in place before the first page loads.
WebKitUserContentFilter* network_filter(const fs::path& folder) {
    struct Wait {
        GMainLoop* loop = nullptr;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    };
    std::error_code ec;
    fs::create_directories(folder, ec);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
    Wait wait;
    wait.loop = g_main_loop_new(nullptr, FALSE);

    webkit_user_content_filter_store_load(
        store, FILTER_ID, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            w->filter = webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                                      result, nullptr);
            g_main_loop_quit(w->loop);
        },
        &wait);
    g_main_loop_run(wait.loop);

    if (!wait.filter) {
        GBytes* rules = g_bytes_new_static(FILTER_RULES, std::char_traits<char>::length(FILTER_RULES));
        webkit_user_content_filter_store_save(
            store, FILTER_ID, rules, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* w = static_cast<Wait*>(data);
                GError* error = nullptr;
                w->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                                          result, &error);
                if (error) {
                    w->error = error->message;
                    g_error_free(error);
                }
                g_main_loop_quit(w->loop);
            },
            &wait);
        g_main_loop_run(wait.loop);
        g_bytes_unref(rules);
    }
    g_main_loop_unref(wait.loop);
    g_object_unref(store);
    if (!wait.filter) {
        throw std::runtime_error("The web view's network block could not be set up (" + wait.error + ").");
    }
    return wait.filter;
}

// Requests for the page's own scheme: there is nothing to serve, the page is loaded as text.
void refuse_request(WebKitURISchemeRequest* request, gpointer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nothing is served here.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

class GtkDesktop;

// A piece of work for the GUI thread and the caller waiting for it.
struct MainCall {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void finish(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            error = std::move(e);
            done = true;
        }
        cv.notify_all();
    }
};

class GtkAppWindow;

// One page call on its way: taken on the GUI thread, run on a worker, answered on the GUI thread.
struct PageCall {
    GtkAppWindow* window = nullptr;
    WebKitScriptMessageReply* reply = nullptr;  // our reference
    std::string method;
    Json args;
    std::string answer;  // {"ok":true,"value":...} or {"ok":false,"error":"..."}
    // The ASCII characters of the answer's long texts, and the JSON text of their places (see
    // take_long_texts).
    std::vector<std::string> long_texts;
    std::string places;

    ~PageCall() {
        if (reply) webkit_script_message_reply_unref(reply);
    }
};

// Texts from this length on cross beside the answer's JSON text, as engine strings of their own
// made by a plain copy of their ASCII characters, with a small JSON text of the runs of other
// characters and where they go: a printout of megabytes is then neither escaped here, nor widened
// to two bytes a character on its way, nor scanned by the page's JSON.parse. A text with many such
// runs stays in the JSON text.
constexpr std::size_t LONG_TEXT = 64 * 1024;
constexpr std::size_t BYTES_PER_OTHER_RUN = 256;

// Takes the long texts out of `value` into `call` (a null stays in their place), keeping only their
// ASCII bytes, and adds [path, parts] for each to `places`: the path goes from the top of the
// answer through keys and indices, and the parts are the lengths of the ASCII runs and, between
// them, the runs of other characters. Bytes from 0x80 on never belong to an ASCII character, so
// each other run holds whole multi-byte sequences and goes through the JSON writer as it would
// inside the whole text.
void take_long_texts(Json& value, Json& path, Json& places, PageCall& call) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        if (text.size() < LONG_TEXT) return;
        Json parts = Json::array();
        std::size_t others = 0;
        for (std::size_t at = 0;;) {
            std::size_t end = at;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
            parts.push_back(end - at);
            if (end == text.size()) break;
            at = end;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            parts.push_back(text.substr(at, end - at));
            if (++others > text.size() / BYTES_PER_OTHER_RUN) return;
            at = end;
        }
        // Keeps the ASCII runs only, in place.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) < 0x80) text[kept++] = text[i];
        }
        text.resize(kept);
        places.push_back(Json::array({path, std::move(parts)}));
        call.long_texts.push_back(std::move(text));
        value = nullptr;
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            path.push_back(it.key());
            take_long_texts(it.value(), path, places, call);
            path.erase(path.size() - 1);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path.push_back(i);
            take_long_texts(value[i], path, places, call);
            path.erase(path.size() - 1);
        }
    }
}

std::string error_answer(std::string_view message) {
    return R"({"ok":false,"error":)" + common::dump_json(Json(std::string(message))) + "}";
}

// Adds `fn(data)` to the GUI thread's queue. Never runs it on the calling thread, even when no
// loop is running yet (g_main_context_invoke would).
void post_to_main(GSourceFunc fn, gpointer data) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

class GtkAppWindow final : public Window {
public:
    GtkAppWindow(GtkDesktop& desktop, const WindowOptions& options, BridgeHandler handler, WindowEvents events);

    void set_title(const std::string& title) override {
        on_main([&] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
    }

    void evaluate_js(const std::string& script) override {
        on_main([&] {
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    void destroy() override {
        on_main([&] {
            if (closing_allowed()) gtk_widget_destroy(window_);
        });
    }

    std::optional<std::vector<std::string>> open_file_dialog(const FileTypes& types, bool allow_multiple) override {
        auto parsed = parse_file_types(types);
        return on_main([&]() -> std::optional<std::vector<std::string>> {
            GtkWidget* dialog = gtk_file_chooser_dialog_new(
                allow_multiple ? "Open Files" : "Open File", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN,
                gtk_text("_Cancel"), GTK_RESPONSE_CANCEL, gtk_text("_Open"), GTK_RESPONSE_ACCEPT, nullptr);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), allow_multiple);
            add_filters(dialog, parsed);
            return run_dialog(dialog, [&](int response) -> std::optional<std::vector<std::string>> {
                if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
                std::vector<std::string> paths;
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
                g_slist_free_full(names, g_free);
                if (paths.empty()) return std::nullopt;
                return paths;
            });
        });
    }

    std::optional<std::string> save_file_dialog(const FileTypes& types, const std::string& suggested_name) override {
        auto parsed = parse_file_types(types);
        return on_main([&]() -> std::optional<std::string> {
            GtkWidget* dialog = gtk_file_chooser_dialog_new(
                "Save File", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, gtk_text("_Cancel"),
                GTK_RESPONSE_CANCEL, gtk_text("_Save"), GTK_RESPONSE_ACCEPT, nullptr);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            add_filters(dialog, parsed);
            if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name.c_str());
            return run_dialog(dialog, [&](int response) -> std::optional<std::string> {
                if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
                char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                if (!name) return std::nullopt;
                std::string path(name);
                g_free(name);
                return path;
            });
        });
    }

    bool confirm(const std::string& title, const std::string& message) override {
        return on_main([&] {
            GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                       GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            return run_dialog(dialog, [](int response) { return response == GTK_RESPONSE_YES; });
        });
    }

    void tell(const std::string& title, const std::string& message) override {
        on_main([&] {
            GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                       GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            run_dialog(dialog, [](int) { return 0; });
        });
    }

    void print_to_pdf(const fs::path& path) override;
    bool print_on_its_way() const override { return gtkprint::WindowPrinting::on_its_way(); }
    bool wait_for_prints(std::chrono::milliseconds bound) override;

    unsigned page_generation() const override { return page_generation_; }

    bool alive() const {
        std::lock_guard lock(mutex_);
        return !gone_;
    }

private:
    template <class F>
    std::invoke_result_t<F> on_main(F work) {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            post_and_wait(std::function<void()>(std::move(work)));
        } else {
            std::optional<R> result;
            post_and_wait([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    void post_and_wait(std::function<void()> work);
    void execute(const std::shared_ptr<MainCall>& call);
    bool closing_allowed();
    bool own_page_navigation(std::string_view uri, WebKitNavigationType type);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    std::string take_print_setup(std::string_view query);
    std::string parse_call(JSCValue* value, PageCall& call) const;
    void answer(std::unique_ptr<PageCall> call);
    void keep_context(JSCContext* context);
    void send_answer(PageCall& call, JSCContext* context);
    void run_call(PageCall& call) const noexcept;
    void gone();
    void load_first_page();
    void tell_page_stopped(bool halted, bool print_lost = false);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<GtkAppWindow*>(self)->closing_allowed() ? FALSE : TRUE;
    }
    static void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkAppWindow*>(self)->gone(); }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_engine_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation* op, gpointer self) {
        static_cast<GtkAppWindow*>(self)->printing_.print(op);
        return TRUE;
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<GtkAppWindow*>(self)->receive(value, reply);
        return TRUE;
    }

    GtkDesktop& desktop_;
    WindowOptions options_;
    BridgeHandler handler_;
    WindowEvents events_;
    std::set<std::string, std::less<>> methods_;
    std::string token_ = random_token();

    // GUI thread only. The web context and content manager are kept for the life of the process:
    // the view does not own them.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    bool first_load_pending_ = true;
    gtkprint::WindowPrinting printing_{options_.title};
    JSCContext* script_context_ = nullptr;  // the engine's context for script values last seen in use
    gint64 script_context_seen_ = 0;        // when, in microseconds of the monotonic clock
    std::deque<gint64> engine_stops_;       // when the page's engine ended by itself, within the last minute
    GtkWidget* stop_box_ = nullptr;         // the box telling of it, while it shows
    bool stop_box_halted_ = false;          // the box offers to try again or to exit
    bool stop_box_print_lost_ = false;      // the box says that a print went with the page
    GtkWidget* wait_box_ = nullptr;         // the box telling that the exit waits for a print
    std::atomic<unsigned> page_generation_{0};

    mutable std::mutex mutex_;
    bool gone_ = false;                               // written on the GUI thread only
    std::set<std::shared_ptr<MainCall>> pending_;     // posted, not yet started
};

class GtkDesktop final : public Gui {
public:
    GtkDesktop() : main_thread_(std::this_thread::get_id()) {}

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    void error_box(const std::string& title, const std::string& text) override {
        require_main_thread();
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), title.c_str());
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
        run_dialog(box, [](int) { return 0; });
    }

    Window& create_window(const WindowOptions& options, BridgeHandler handler, WindowEvents events) override {
        require_main_thread();
        if (current_ && current_->alive()) throw std::runtime_error("The application window is already open.");
        // Windows are never freed: a worker thread may still hold one and must find it saying "gone".
        windows_.push_back(std::make_unique<GtkAppWindow>(*this, options, std::move(handler), std::move(events)));
        current_ = windows_.back().get();
        return *current_;
    }

    void run() override {
        require_main_thread();
        if (current_ && current_->alive()) gtk_main();
    }

private:
    void require_main_thread() const {
        if (!on_main_thread()) throw std::runtime_error("The window is driven from the thread that opened the display.");
    }

    std::thread::id main_thread_;
    std::vector<std::unique_ptr<GtkAppWindow>> windows_;
    GtkAppWindow* current_ = nullptr;
};

GtkAppWindow::GtkAppWindow(GtkDesktop& desktop, const WindowOptions& options, BridgeHandler handler,
                           WindowEvents events)
    : desktop_(desktop), options_(options), handler_(std::move(handler)), events_(std::move(events)),
      methods_(options.methods.begin(), options.methods.end()) {
    if (options_.storage_dir.empty()) throw std::runtime_error("The web view needs a storage folder.");
    const fs::path& storage = options_.storage_dir;

    WebKitUserContentFilter* filter = network_filter(storage / "content-filters");

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", storage.c_str(), "base-cache-directory", (storage / "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, SCHEME, on_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_), SCHEME);

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_add_filter(content_, filter);
    webkit_user_content_filter_unref(filter);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, CHANNEL, nullptr);
    g_signal_connect(content_, MESSAGE_SIGNAL, G_CALLBACK(on_message), this);
    // The token (hex digits) first, so that no operation's name can be taken for a placeholder.
    std::string source = replace_all(BRIDGE_SCRIPT, "TOKEN", common::dump_json(Json(token_)));
    source = replace_all(std::move(source), "PRINT_SETUP", PRINT_SETUP);
    source = replace_all(std::move(source), "METHODS", common::dump_json(Json(options_.methods)));
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings =
        webkit_settings_new_with_settings("enable-developer-extras", gboolean(options_.debug ? TRUE : FALSE), nullptr);
    if (gl_in_software) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "print", G_CALLBACK(on_print), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_engine_ended), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (!options_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window_);
    printing_.attach(GTK_WINDOW(window_), view_);
    // A print that went with the page's engine is told in the box that tells of the stop.
    printing_.on_print_lost([this] {
        if (!view_ || options_.page_stopped_text.empty()) return false;
        tell_page_stopped(false, true);
        return true;
    });

    webkit_web_view_load_html(view_, options_.html.c_str(), BASE_URI);
}

void GtkAppWindow::post_and_wait(std::function<void()> work) {
    if (desktop_.on_main_thread()) {
        if (!alive()) window_gone();
        work();
        return;
    }
    auto call = std::make_shared<MainCall>();
    call->work = std::move(work);
    {
        std::lock_guard lock(mutex_);
        if (gone_) window_gone();
        pending_.insert(call);
    }
    struct Ticket {
        GtkAppWindow* window;
        std::shared_ptr<MainCall> call;
    };
    post_to_main(
        [](gpointer data) -> gboolean {
            std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
            ticket->window->execute(ticket->call);
            return G_SOURCE_REMOVE;
        },
        new Ticket{this, call});
    std::unique_lock lock(call->mutex);
    call->cv.wait(lock, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

void GtkAppWindow::print_to_pdf(const fs::path& path) {
    const std::string uri = file_uri(fs::absolute(path));
    std::shared_ptr<gtkprint::FilePrint> job;
    on_main([&] { job = printing_.print_into_file(uri); });
    if (desktop_.on_main_thread()) {
        while (!job->finished()) g_main_context_iteration(nullptr, TRUE);
    } else {
        std::unique_lock lock(job->mutex);
        job->cv.wait(lock, [&] { return job->done; });
    }
    if (!job->error.empty()) throw std::runtime_error(job->error);
}

// The user sees why the window stays while it waits.
bool GtkAppWindow::wait_for_prints(std::chrono::milliseconds bound) {
    auto show = [this] {
        if (wait_box_ || !gtkprint::WindowPrinting::on_its_way()) return;
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_NONE, "%s", PRINT_WAIT_TEXT);
        gtk_window_set_title(GTK_WINDOW(box), options_.title.c_str());
        gtk_window_set_modal(GTK_WINDOW(box), TRUE);
        g_signal_connect(box, "delete-event", G_CALLBACK(gtk_true), nullptr);
        g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                             auto* w = static_cast<GtkAppWindow*>(self);
                             if (w->wait_box_ == gone) w->wait_box_ = nullptr;
                         }),
                         this);
        wait_box_ = box;
        gtk_widget_show(box);
    };
    try {
        on_main(show);
    } catch (const std::runtime_error&) {
        // the window is gone: nobody to show it to
    }
    const bool handed_over = gtkprint::WindowPrinting::wait_for_prints(bound);
    try {
        on_main([this] {
            if (wait_box_) gtk_widget_destroy(wait_box_);
        });
    } catch (const std::runtime_error&) {
    }
    return handed_over;
}

void GtkAppWindow::execute(const std::shared_ptr<MainCall>& call) {
    {
        std::lock_guard lock(mutex_);
        // Not pending any more: the window went and the caller has had its answer.
        if (pending_.erase(call) == 0) return;
    }
    try {
        call->work();
        call->finish(nullptr);
    } catch (...) {
        call->finish(std::current_exception());
    }
}

void GtkAppWindow::gone() {
    std::set<std::shared_ptr<MainCall>> orphans;
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
        orphans.swap(pending_);
    }
    for (const auto& call : orphans) {
        call->finish(std::make_exception_ptr(std::runtime_error("The application window is gone.")));
    }
    printing_.window_gone();
    if (script_context_) g_object_unref(std::exchange(script_context_, nullptr));
    window_ = nullptr;
    view_ = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

bool GtkAppWindow::closing_allowed() {
    if (!events_.on_closing) return true;
    try {
        return events_.on_closing();
    } catch (const std::exception& e) {
        logger().exception("the window's closing handler failed", e);
    } catch (...) {
        logger().error("the window's closing handler failed");
    }
    return false;
}

// Requests for our scheme: the page setup of a print from our page, otherwise nothing is served.
void GtkAppWindow::on_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(PRINT_SETUP) || webkit_uri_scheme_request_get_web_view(request) != w->view_) {
        refuse_request(request, nullptr);
        return;
    }
    const std::string answer = w->take_print_setup(uri.substr(PRINT_SETUP.size()));
    GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(answer.c_str()),
                                                               static_cast<gssize>(answer.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(answer.size()), "application/json");
    g_object_unref(stream);
}

// Keeps the page setup for the print that follows and answers the width the document is to be
// laid out to on that paper ({"width": pixels}); a request without our token leaves none and gets
// nothing.
std::string GtkAppWindow::take_print_setup(std::string_view query) {
    std::optional<Json> setup;
    char* text = g_uri_unescape_segment(query.data(), query.data() + query.size(), nullptr);
    try {
        const Json message = text ? common::parse_json(text) : Json();
        if (common::member(message, "token") == token_) {
            setup = common::member(message, "setup");
        } else if (text) {
            logger().warning("a page setup from outside the application's page was refused");
        }
    } catch (const std::exception&) {
        // printed on the dialog's defaults
    }
    g_free(text);
    if (!setup) {
        printing_.take_setup(nullptr);
        return {};
    }
    return printing_.take_setup(*setup);
}

void GtkAppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (event != WEBKIT_LOAD_FINISHED || !w->events_.on_loaded) return;
    try {
        w->events_.on_loaded();
    } catch (const std::exception& e) {
        logger().exception("the window's loaded handler failed", e);
    } catch (...) {
        logger().error("the window's loaded handler failed");
    }
}

// Ends of the page's engine within this time count towards not loading it again.
constexpr gint64 STOPS_SPAN_US = 60 * G_USEC_PER_SEC;
constexpr std::size_t STOPS_BEFORE_HALT = 3;
// The answers of the box offering to try again or to exit.
constexpr int TRY_AGAIN = 1;
constexpr int EXIT = 2;

// The page's engine ended by itself: the user hears of it, and the first page comes back as at the
// start. Whatever waited on the old page (an answer, a print) is let go by the engine with it.
// A page that keeps ending its engine is not loaded again until the user says so: reloading it
// would only end it again, with a message each time.
void GtkAppWindow::on_engine_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !w->view_) return;
    logger().error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the page's engine ran out of memory"
                                                                       : "the page's engine stopped");
    ++w->page_generation_;
    w->printing_.engine_stopped();
    if (w->script_context_) g_object_unref(std::exchange(w->script_context_, nullptr));
    const gint64 now = g_get_monotonic_time();
    w->engine_stops_.push_back(now);
    while (now - w->engine_stops_.front() > STOPS_SPAN_US) w->engine_stops_.pop_front();
    if (w->engine_stops_.size() >= STOPS_BEFORE_HALT) {
        logger().error("the page's engine stopped " + std::to_string(w->engine_stops_.size()) +
                       " times within a minute: the page is not loaded again unless the user asks");
        w->tell_page_stopped(true);
        return;
    }
    if (!w->options_.page_stopped_text.empty()) w->tell_page_stopped(false);
    w->load_first_page();
}

void GtkAppWindow::load_first_page() {
    first_load_pending_ = true;
    webkit_web_view_load_html(view_, options_.html.c_str(), BASE_URI);
}

// One box at a time, not waited for: the page loads again behind the plain one, which a later end
// leaves as it is; the one that offers a choice takes its place.
void GtkAppWindow::tell_page_stopped(bool halted, bool print_lost) {
    auto text_of = [&](bool lost) {
        const std::string& text = halted ? options_.page_halted_text : options_.page_stopped_text;
        return lost ? std::string(PRINT_LOST_TEXT) + " " + text : text;
    };
    if (stop_box_ && (stop_box_halted_ || !halted)) {
        if (print_lost && !stop_box_print_lost_) {
            halted = stop_box_halted_;
            stop_box_print_lost_ = true;
            g_object_set(stop_box_, "text", text_of(true).c_str(), nullptr);
        }
        return;
    }
    print_lost = print_lost || (stop_box_ && stop_box_print_lost_);
    if (stop_box_) gtk_widget_destroy(stop_box_);
    const std::string text = text_of(print_lost);
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                            halted ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), (halted ? options_.page_halted_title : options_.page_stopped_title).c_str());
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    stop_box_ = box;
    stop_box_halted_ = halted;
    stop_box_print_lost_ = print_lost;
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                         auto* w = static_cast<GtkAppWindow*>(self);
                         if (w->stop_box_ == gone) w->stop_box_ = nullptr;
                     }),
                     this);
    if (!halted) {
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    } else {
        gtk_dialog_add_buttons(GTK_DIALOG(box), "_Try Again", TRY_AGAIN, "_Exit", EXIT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), TRY_AGAIN);
        // Only a choice ends the box; closing it chooses nothing.
        g_signal_connect(box, "delete-event", G_CALLBACK(gtk_true), nullptr);
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer self) {
                             auto* w = static_cast<GtkAppWindow*>(self);
                             if (response != TRY_AGAIN && response != EXIT) return;
                             gtk_widget_destroy(GTK_WIDGET(dialog));
                             if (!w->view_) return;
                             if (response == TRY_AGAIN) {
                                 w->load_first_page();
                             } else if (w->events_.on_exit) {
                                 try {
                                     w->events_.on_exit();
                                 } catch (const std::exception& e) {
                                     logger().exception("the window's exit handler failed", e);
                                 }
                             } else {
                                 gtk_widget_destroy(w->window_);
                             }
                         }),
                         this);
    }
    gtk_widget_show(box);
}

// Only our page may show: its first load, moves to a fragment of it and history steps within
// it. The page written over the first one with document.open/write/close is no navigation.
bool GtkAppWindow::own_page_navigation(std::string_view uri, WebKitNavigationType type) {
    if (without_fragment(uri) != BASE_URI) return false;
    if (first_load_pending_) {
        first_load_pending_ = false;
        return true;
    }
    return uri.find('#') != std::string_view::npos || type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<GtkAppWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    WebKitNavigationType nav = webkit_navigation_action_get_navigation_type(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->own_page_navigation(uri, nav)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A followed link or a new window to the outside goes to the system's browser or mail program;
    // loads that scripts or frames start on their own are only refused.
    bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (followed && is_outside_link(uri) && !open_uri(uri)) {
        logger().warning("the link " + common::quoted(uri) + " could not be handed to the system");
    }
    return TRUE;
}

// A text member of a message, or nothing.
std::optional<std::string> text_member(JSCValue* message, const char* name) {
    if (!jsc_value_is_object(message)) return std::nullopt;
    JSCValue* member = jsc_value_object_get_property(message, name);
    std::optional<std::string> out;
    if (member && jsc_value_is_string(member)) {
        char* text = jsc_value_to_string(member);
        if (text) out = text;
        g_free(text);
    }
    if (member) g_object_unref(member);
    return out;
}

// Reads one message of the page; an empty result means it is a call to run.
std::string GtkAppWindow::parse_call(JSCValue* value, PageCall& call) const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || without_fragment(uri) != BASE_URI) return REFUSED_CALL;
    auto token = text_member(value, "token");
    if (!token || *token != token_) {
        logger().warning("a page call from outside the application's page was refused");
        return REFUSED_CALL;
    }
    auto method = text_member(value, "method");
    if (!method || !methods_.count(*method)) {
        return "The application has no operation " + (method ? common::quoted(*method) : std::string("of that name")) + ".";
    }
    auto args = text_member(value, "args");
    if (!args) return "The call's arguments cannot be sent to the application.";
    try {
        call.args = common::parse_json(*args);
    } catch (const std::exception&) {
        return "The call's arguments cannot be sent to the application.";
    }
    if (!call.args.is_array()) return "The call's arguments are not a list.";
    call.method = std::move(*method);
    return {};
}

void GtkAppWindow::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto call = std::make_unique<PageCall>();
    call->window = this;
    call->reply = webkit_script_message_reply_ref(reply);
    keep_context(jsc_value_get_context(value));
    std::string refusal = parse_call(value, *call);
    if (!refusal.empty()) {
        call->answer = error_answer(refusal);
        answer(std::move(call));
        return;
    }
    // Owned by the worker from here on; back here when the worker cannot start.
    PageCall* raw = call.release();
    try {
        std::thread([raw] {
            pthread_setname_np(pthread_self(), "page-call");
            raw->window->run_call(*raw);
            post_to_main(
                [](gpointer data) -> gboolean {
                    std::unique_ptr<PageCall> done(static_cast<PageCall*>(data));
                    done->window->answer(std::move(done));
                    return G_SOURCE_REMOVE;
                },
                raw);
        }).detach();
    } catch (const std::system_error& e) {
        std::unique_ptr<PageCall> back(raw);
        logger().exception("a page call could not be started", e);
        back->answer = error_answer("The application is too busy to answer.");
        answer(std::move(back));
    }
}

// On a worker thread: the handler's answer, or its exception's message as a refusal.
void GtkAppWindow::run_call(PageCall& call) const noexcept {
    Json value;
    try {
        if (!handler_) throw std::runtime_error("The application does not answer the page.");
        value = handler_(call.method, call.args);
    } catch (const std::exception& e) {
        call.answer = error_answer(e.what());
        return;
    } catch (...) {
        call.answer = error_answer("The operation failed.");
        return;
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["value"] = std::move(value);
    Json path = Json::array(), places = Json::array();
    take_long_texts(reply, path, places, call);
    call.answer = common::dump_json(reply);
    if (!call.long_texts.empty()) call.places = common::dump_json(places);
}

// On the GUI thread: hands the answer to the page's waiting promise. The engine reads an answer
// in the context it holds for script values at that moment, and renews that context after ten idle
// seconds; an answer built in an earlier one mixes two engines' strings, and the engine later
// frees some of them twice. So an answer goes out in the context last seen in use while that is
// recent, and otherwise in the one a trivial script's result comes back in.
void GtkAppWindow::answer(std::unique_ptr<PageCall> call) {
    if (script_context_ && g_get_monotonic_time() - script_context_seen_ < CONTEXT_FRESH_US) {
        send_answer(*call, script_context_);
        return;
    }
    if (!view_) return;  // the page is gone; the engine answers it with nothing
    webkit_web_view_evaluate_javascript(
        view_, "null", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            call->window->keep_context(jsc_value_get_context(value));
            call->window->send_answer(*call, call->window->script_context_);
            g_object_unref(value);
        },
        call.release());
}

void GtkAppWindow::keep_context(JSCContext* context) {
    if (context != script_context_) {
        g_object_ref(context);
        if (script_context_) g_object_unref(script_context_);
        script_context_ = context;
    }
    script_context_seen_ = g_get_monotonic_time();
}

void GtkAppWindow::send_answer(PageCall& call, JSCContext* context) {
    JSCValue* reply = nullptr;
    if (call.long_texts.empty()) {
        reply = jsc_value_new_string(context, call.answer.c_str());
    } else {
        // [the JSON text, the JSON text of the places, the ASCII texts]
        GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
        g_ptr_array_add(items, jsc_value_new_string(context, call.answer.c_str()));
        g_ptr_array_add(items, jsc_value_new_string(context, call.places.c_str()));
        for (const std::string& text : call.long_texts) {
            // Sized, so that a NUL inside is a character like any other.
            GBytes* bytes = g_bytes_new_static(text.data(), text.size());
            g_ptr_array_add(items, jsc_value_new_string_from_bytes(context, bytes));
            g_bytes_unref(bytes);
        }
        reply = jsc_value_new_array_from_garray(context, items);
        g_ptr_array_unref(items);
    }
    webkit_script_message_reply_return_value(call.reply, reply);
    g_object_unref(reply);
}

std::mutex desktop_mutex;
GtkDesktop* desktop = nullptr;  // never freed: detached call threads may outlive main

}  // namespace

Gui& gtk_gui() {
    std::lock_guard lock(desktop_mutex);
    if (!desktop) {
        // Painting without GL in both processes when GL would run in software: the engine's
        // DMA-BUF renderer and GDK would otherwise each load the software driver here. A setting
        // the user made stays.
        gl_in_software = software_gl();
        if (gl_in_software) {
            g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
            g_setenv("GDK_GL", "disable", FALSE);
        }
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("There is no display to show the window on.");
        desktop = new GtkDesktop();
    }
    return *desktop;
}

}  // namespace platform
