// The Office Open XML reader (.xlsx, .xlsm): the package through libzip, its parts through pugixml.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <pugixml.hpp>
#include <zip.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread::detail {

namespace {

constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";

// The open package; closed on every way out.
class Package {
public:
    explicit Package(const std::string& data) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
        if (src) {
            za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
            if (!za_) zip_source_free(src);
        }
        if (!za_) {
            std::string why = zip_error_strerror(&err);
            zip_error_fini(&err);
            if (is_encrypted_package(data)) {
                cannot_open("it is protected with a password. Remove the password in Excel, save it and try again.");
            }
            cannot_open(why + ".");
        }
        zip_error_fini(&err);
        zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
            if (name) entries_.try_emplace(name, static_cast<zip_uint64_t>(i));
        }
    }
    ~Package() {
        if (za_) zip_discard(za_);
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool has(const std::string& name) const { return entries_.count(name) > 0; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, index] : entries_) out.push_back(name);
        return out;
    }

    // The unpacked bytes of an entry. Sizes beyond the caps are refused whatever the package
    // claims; a damaged entry is a general failure.
    std::string read(const std::string& name) {
        zip_uint64_t index = entries_.at(name);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > MAX_ENTRY_BYTES) {
            too_big(name);
        }
        zip_file_t* f = zip_fopen_index(za_, index, 0);
        if (!f) damaged(name, zip_error_strerror(zip_get_error(za_)));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
        std::string out;
        char buf[65536];
        for (;;) {
            zip_int64_t got = zip_fread(f, buf, sizeof buf);
            if (got < 0) damaged(name, zip_error_strerror(zip_file_get_error(f)));
            if (got == 0) break;
            out.append(buf, static_cast<std::size_t>(got));
            if (out.size() > MAX_ENTRY_BYTES) too_big(name);
            if (unpacked_ + out.size() > MAX_UNPACKED_BYTES) {
                cannot_open("its parts unpack to more than 128 MiB, far beyond any register.");
            }
        }
        unpacked_ += out.size();
        return out;
    }

private:
    [[noreturn]] static void too_big(const std::string& name) {
        cannot_open("its part " + name + " unpacks to more than 64 MiB, far beyond any register.");
    }
    [[noreturn]] static void damaged(const std::string& name, const char* why) {
        throw common::ValueError("The part " + name + " of the workbook is damaged: " + why + ".");
    }

    zip_t* za_ = nullptr;
    std::unordered_map<std::string, zip_uint64_t> entries_;
    std::size_t unpacked_ = 0;
};

// Parses one XML part. Markup beyond any real register and a document type declaration are
// refused (Sf1Error); XML that is not well-formed is a general failure.
void parse_part(pugi::xml_document& doc, std::string& text, const std::string& name) {
    std::size_t markup = 0;
    for (char c : text) markup += (c == '<') + (c == '=');
    if (markup > MAX_XML_MARKUP) cannot_open("its part " + name + " holds more markup than any register.");
    pugi::xml_parse_result ok = doc.load_buffer_inplace(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype);
    if (!ok) {
        throw common::ValueError("The part " + name + " of the workbook is not well-formed XML: " +
                                 ok.description() + ".");
    }
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype) {
            cannot_open("its part " + name + " declares a document type, which a workbook never does.");
        }
    }
}

// Namespace prefixes in scope while walking a document.
class Scope {
public:
    std::size_t mark() const { return bindings_.size(); }
    void pop(std::size_t mark) { bindings_.resize(mark); }
    void push(pugi::xml_node n) {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            std::string_view an = a.name();
            if (an == "xmlns") bindings_.push_back({"", a.value()});
            else if (an.substr(0, 6) == "xmlns:") bindings_.push_back({an.substr(6), a.value()});
        }
    }
    // Whether an element whose declarations are pushed is `local` in the main namespace.
    bool is(pugi::xml_node n, std::string_view local) const {
        std::string_view qn = n.name();
        std::string_view prefix;
        if (std::size_t colon = qn.find(':'); colon != std::string_view::npos) {
            prefix = qn.substr(0, colon);
            qn.remove_prefix(colon + 1);
        }
        return qn == local && uri(prefix) == MAIN_NS;
    }
    // The same for a child of the current element (its own declarations pushed for the test).
    bool child_is(pugi::xml_node n, std::string_view local) {
        std::size_t m = mark();
        push(n);
        bool yes = is(n, local);
        pop(m);
        return yes;
    }

    // The walk's own stack (see walk), kept here so that walks reuse its memory.
    std::vector<std::size_t> frames;

private:
    std::string_view uri(std::string_view prefix) const {
        if (prefix == "xml") return XML_NS;
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
            if (it->first == prefix) return it->second;
        }
        return {};
    }
    std::vector<std::pair<std::string_view, std::string_view>> bindings_;
};

pugi::xml_node first_element(pugi::xml_node n) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return {};
}
pugi::xml_node next_element(pugi::xml_node n) {
    for (pugi::xml_node c = n.next_sibling(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return c;
    return {};
}

// Visits `start` and the elements below it in document order, without recursion (a part may be
// nested as deep as it likes). `visit(node)` is called with the node's declarations in scope and
// answers whether to go below it.
template <class Visit>
void walk(pugi::xml_node start, Scope& scope, Visit&& visit) {
    const std::size_t base = scope.frames.size();
    pugi::xml_node n = start;
    for (;;) {
        std::size_t m = scope.mark();
        scope.push(n);
        pugi::xml_node child = visit(n) ? first_element(n) : pugi::xml_node();
        if (child) {
            scope.frames.push_back(m);
            n = child;
            continue;
        }
        scope.pop(m);
        // Up until a node has a next sibling, never past `start`.
        for (;;) {
            if (scope.frames.size() == base) return;
            if (pugi::xml_node next = next_element(n)) {
                n = next;
                break;
            }
            n = n.parent();
            scope.pop(scope.frames.back());
            scope.frames.pop_back();
        }
    }
}

// The text of an element as the XML library of the reference reads it: the character data before
// its first child element.
std::string lead_text(pugi::xml_node n) {
    std::string out;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

// The texts of every main-namespace `t` inside `n` (not `n` itself), joined.
std::string t_texts(pugi::xml_node n, Scope& scope) {
    std::string out;
    for (pugi::xml_node c = first_element(n); c; c = next_element(c)) {
        walk(c, scope, [&](pugi::xml_node e) {
            if (scope.is(e, "t")) out += lead_text(e);
            return true;
        });
    }
    return out;
}

// The shared strings, each made only when a cell asks for it.
class SharedStrings {
public:
    void load(Package& pkg) {
        const std::string name = "xl/sharedStrings.xml";
        if (!pkg.has(name)) return;
        text_ = pkg.read(name);
        parse_part(doc_, text_, name);
        pugi::xml_node root = doc_.document_element();
        if (!root) return;
        scope_.push(root);
        for (pugi::xml_node si = first_element(root); si; si = next_element(si)) {
            if (scope_.child_is(si, "si")) items_.push_back(si);
        }
        made_.assign(items_.size(), -1);
    }
    // The item at `index`, or null when there is none.
    const std::string* get(long long index) {
        if (index < 0 || static_cast<unsigned long long>(index) >= items_.size()) return nullptr;
        std::size_t i = static_cast<std::size_t>(index);
        if (made_[i] < 0) {
            std::size_t m = scope_.mark();
            scope_.push(items_[i]);
            made_[i] = static_cast<long long>(texts_.size());
            texts_.push_back(t_texts(items_[i], scope_));
            scope_.pop(m);
        }
        return &texts_[static_cast<std::size_t>(made_[i])];
    }
    // Whether the item at `index` holds text once stripped, its text not kept (for the rows
    // below what the reading looks at).
    bool present(long long index) {
        if (index < 0 || static_cast<unsigned long long>(index) >= items_.size()) return false;
        std::size_t i = static_cast<std::size_t>(index);
        if (made_[i] >= 0) return !strip_text(texts_[static_cast<std::size_t>(made_[i])]).empty();
        if (presence_.empty()) presence_.assign(items_.size(), -1);
        if (presence_[i] < 0) {
            std::size_t m = scope_.mark();
            scope_.push(items_[i]);
            presence_[i] = !strip_text(t_texts(items_[i], scope_)).empty();
            scope_.pop(m);
        }
        return presence_[i] == 1;
    }

private:
    std::string text_;
    pugi::xml_document doc_;
    Scope scope_;
    std::vector<pugi::xml_node> items_;
    std::vector<long long> made_;
    std::vector<std::string> texts_;
    std::vector<signed char> presence_;
};

struct Workbook {
    std::string sheet_name = "Sheet1";
    bool date1904 = false;
};

bool truthy(std::string_view v) { return v == "1" || v == "true"; }

// The first sheet's name and the date system; anything wrong with the part leaves the defaults.
Workbook read_workbook(Package& pkg) {
    Workbook wb;
    const std::string name = "xl/workbook.xml";
    if (!pkg.has(name)) return wb;
    try {
        std::string text = pkg.read(name);
        pugi::xml_document doc;
        parse_part(doc, text, name);
        pugi::xml_node root = doc.document_element();
        Scope scope;
        scope.push(root);
        bool named = false;
        for (pugi::xml_node c = first_element(root); c; c = next_element(c)) {
            std::size_t m = scope.mark();
            scope.push(c);
            if (scope.is(c, "workbookPr")) {
                wb.date1904 = truthy(c.attribute("date1904").value());
            } else if (!named && scope.is(c, "sheets")) {
                named = true;
                for (pugi::xml_node s = first_element(c); s; s = next_element(s)) {
                    if (!scope.child_is(s, "sheet")) continue;
                    std::string sheet = s.attribute("name").value();
                    if (!sheet.empty()) wb.sheet_name = sheet;
                    break;
                }
            }
            scope.pop(m);
        }
    } catch (const std::exception&) {
        // The name is a nicety: without it the sheet is still read.
        wb = Workbook{};
    }
    return wb;
}

// Whether each cell style shows dates; anything wrong with the part leaves every style a number.
std::vector<bool> read_date_styles(Package& pkg) {
    std::vector<bool> dated;
    const std::string name = "xl/styles.xml";
    if (!pkg.has(name)) return dated;
    try {
        std::string text = pkg.read(name);
        pugi::xml_document doc;
        parse_part(doc, text, name);
        pugi::xml_node root = doc.document_element();
        Scope scope;
        scope.push(root);
        std::unordered_map<long long, bool> custom;
        pugi::xml_node xfs;
        for (pugi::xml_node c = first_element(root); c; c = next_element(c)) {
            std::size_t m = scope.mark();
            scope.push(c);
            if (scope.is(c, "numFmts")) {
                for (pugi::xml_node f = first_element(c); f; f = next_element(f)) {
                    if (!scope.child_is(f, "numFmt")) continue;
                    auto id = common::parse_int(f.attribute("numFmtId").value());
                    if (id) custom[*id] = is_date_format_code(f.attribute("formatCode").value());
                }
            } else if (!xfs && scope.is(c, "cellXfs")) {
                for (pugi::xml_node x = first_element(c); x; x = next_element(x)) {
                    if (!scope.child_is(x, "xf")) continue;
                    auto id = common::parse_int(x.attribute("numFmtId").value()).value_or(0);
                    auto it = custom.find(id);
                    dated.push_back(it != custom.end() ? it->second
                                                       : id >= 0 && id < 200 && is_date_format_id(static_cast<int>(id)));
                }
                xfs = c;
            }
            scope.pop(m);
        }
    } catch (const std::exception&) {
        dated.clear();
    }
    return dated;
}

// "A1" to (row, column); nothing for a reference that is not capitals then digits, or that lies
// beyond the largest sheet.
std::optional<std::pair<int, int>> parse_ref(std::string_view ref) {
    std::size_t letters = 0;
    while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') ++letters;
    if (letters == 0 || letters == ref.size()) return std::nullopt;
    long long row = 0;
    for (std::size_t i = letters; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
        row = row * 10 + (ref[i] - '0');
        if (row > MAX_SHEET_ROW) return std::nullopt;
    }
    auto col = col_index(ref.substr(0, letters));
    if (!col) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(row), *col};
}

}  // namespace

Sheet read_xlsx(const std::string& path) { return parse_xlsx(read_whole_file(path)); }

Sheet parse_xlsx(const std::string& data) {
    Package pkg(data);

    std::vector<std::string> sheets;
    for (const std::string& name : pkg.names()) {
        if (name.size() >= 23 && name.compare(0, 19, "xl/worksheets/sheet") == 0 &&
            name.compare(name.size() - 4, 4, ".xml") == 0)
            sheets.push_back(name);
    }
    if (sheets.empty()) throw Sf1Error("That workbook has no sheets in it.");
    std::sort(sheets.begin(), sheets.end());

    Workbook wb = read_workbook(pkg);
    std::vector<bool> dated = read_date_styles(pkg);
    SharedStrings strings;
    strings.load(pkg);

    Sheet out;
    out.name = wb.sheet_name;
    std::string text = pkg.read(sheets.front());
    pugi::xml_document doc;
    parse_part(doc, text, sheets.front());
    Scope scope;
    walk(doc.document_element(), scope, [&](pugi::xml_node c) {
        if (!scope.is(c, "c")) return true;
        auto ref = parse_ref(c.attribute("r").value());
        if (!ref) return true;
        std::string_view type = c.attribute("t").value();
        std::string value;
        if (type == "inlineStr") {
            value = t_texts(c, scope);
        } else {
            pugi::xml_node v;
            for (pugi::xml_node e = first_element(c); e; e = next_element(e)) {
                if (scope.child_is(e, "v")) {
                    v = e;
                    break;
                }
            }
            if (!v) return true;
            value = lead_text(v);
            if (value.empty()) return true;
            if (type == "s" && ref->first > MAX_ROWS) {
                // Far below the rows the reading looks at: only whether the cell holds text.
                auto index = common::parse_int(value);
                if (index && strings.present(*index)) out.grid.set(ref->first, ref->second, "");
                return true;
            }
            if (type == "s") {
                auto index = common::parse_int(value);
                const std::string* s = index ? strings.get(*index) : nullptr;
                value = s ? *s : std::string();
            } else if (type.empty() || type == "n") {
                if (auto x = common::parse_float(value); x && !std::isnan(*x)) {
                    if (std::isinf(*x)) {
                        throw common::ValueError("A number in the worksheet is too large to read: " + common::quoted(value) + ".");
                    }
                    auto style = common::parse_int(c.attribute("s").value()).value_or(0);
                    bool is_date = style >= 0 && static_cast<unsigned long long>(style) < dated.size() &&
                                   dated[static_cast<std::size_t>(style)];
                    if (is_date && serial_date(*x, wb.date1904)) {
                        value = date_text(*x, wb.date1904);
                    } else if (*x == std::trunc(*x)) {
                        value = number_text(*x);
                    }
                }
            }
        }
        value = strip_text(value);
        if (!value.empty()) out.grid.set(ref->first, ref->second, std::move(value));
        return true;
    });
    return out;
}

}  // namespace rosterread::detail
