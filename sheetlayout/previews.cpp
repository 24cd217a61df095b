// The previews of a layout on the sample pupil: the template gallery's first pages, the
// designer's overview of every page with its problems, and the designer's canvas page. They
// plan and draw pages exactly as the template booklet does.
#include <algorithm>
#include <array>
#include <numeric>
#include <optional>

#include <openssl/sha.h>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace {

using namespace detail;
using common::member;

// The selector the print stylesheet is written against; a preview scope replaces it.
constexpr std::string_view CONTAINER = "#printContainer";

// Unlike page_plan, any blank normal form, not only null, falls back to the default layout.
Json normalised(const Json& layout) {
    Json n = normalize(layout);
    return common::is_blank(n) ? default_layout() : n;
}

// The selector the stylesheet is rewritten to, or nothing when it stays as it is.
std::optional<std::string> scope_text(const Json& scope) {
    // A scope equal to the container selector gives nullopt as well, since rewriting would change
    // nothing.
    if (common::is_blank(scope)) return std::nullopt;
    if (!scope.is_string())
        throw common::TypeError("The preview's scope is " + printdocs::detail::kind_name(scope) + ", not text.");
    const std::string& s = scope.get_ref<const std::string&>();
    if (s == CONTAINER) return std::nullopt;
    return s;
}

// Copies into a new string, resuming each search after the previous match, so replacement text is
// never searched again. The reserve adds one eighth for growth.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out += to;
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Writes each of the digest bytes as two lowercase hex digits, high nibble first, giving twice
// SHA_DIGEST_LENGTH characters.
std::string sha1_hex(std::string_view text) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// The layout, the sample payload, the flows and the plan that every preview starts from. The
// records point into the payload and the layout, so it stays where it was made.
struct Preview {
    Json layout;
    Json payload;
    // The first pupil of the sample payload.
    const Json* pupil;
    const Json* periods;
    const Json* domains;
    // Computed once here and shared by the plan and the drawer.
    std::vector<FlowAssignment> flows;
    std::vector<PlanPage> plan;

    // Members are built in declaration order: the pointers need the payload, and the flows and
    // plan need the normalised layout and domains. Copying is deleted because the pointers would
    // still point into the original's payload.
    Preview(const Json& raw_layout, const Json& instrument)
        : layout(normalised(raw_layout)),
          payload(sample_payload(instrument)),
          pupil(&payload["pupils"][0]),
          periods(&payload["periods"]),
          domains(&payload["domains"]),
          flows(assign_flows(layout, *domains)),
          plan(plan_pages(layout, *domains, periods->size())) {}
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    const Json& sheet(const PlanPage& pg) const { return sheets(layout)[pg.sheet]; }

    // The print stylesheet and the layout's own, before any scoping.
    std::string style() const { return printdocs::PRINT_CSS + css(layout); }

    // Same entry shape as page_plan's output, but read with at(), so a missing key throws.
    Json plan_json() const {
        Json out = Json::array();
        for (const auto& pg : plan) {
            const Json& sh = sheet(pg);
            Json e = Json::object();
            e["key"] = sh.at("key");
            e["label"] = sh.at("label");
            e["index"] = pg.index;
            e["total"] = pg.total;
            e["flowId"] = pg.flow ? sh.at("blocks").at(*pg.flow).at("id") : Json();
            if (pg.group) {
                Json g = Json::array();
                for (const Json* d : *pg.group) g.push_back(*d);
                e["group"] = std::move(g);
            } else {
                e["group"] = nullptr;
            }
            e["overflow"] = pg.overflow;
            e["pageNo"] = out.size() + 1;
            e["totalPages"] = plan.size();
            e["pageLabel"] = pg.pageLabel;
            out.push_back(std::move(e));
        }
        return out;
    }

    // Flow block id to the display names of its domains, in the order assign_domains keys them.
    Json assigned() const {
        Json out = Json::object();
        for (bool listed : {true, false})
            for (const auto& f : flows) {
                if (member(*f.flow, "domains").is_array() != listed) continue;
                Json names = Json::array();
                for (const Json* d : f.domains) {
                    const Json& name = member(*d, "name");
                    names.push_back(common::is_blank(name) ? member(*d, "key") : name);
                }
                out[common::text_form(member(*f.flow, "id"))] = std::move(names);
            }
        return out;
    }

    // Flow block id to its overflow record; a later record of the same id keeps the first place.
    Json overflow() const {
        // Only non-empty overflow records count, keyed by the text form of their blockId.
        Json out = Json::object();
        for (const auto& pg : plan)
            if (pg.overflow.is_object() && !pg.overflow.empty())
                out[common::text_form(member(pg.overflow, "blockId"))] = pg.overflow;
        return out;
    }
};

// Draws planned pages for the preview's one pupil, making each domain table once.
class Drawer {
public:
    // made_ holds one cached table slot per domain, and styles_ one slot per sheet, filled on
    // first use. Reading school, section and draft with at() throws when the sample payload lacks
    // them. Blank summaries read as an empty record.
    explicit Drawer(const Preview& p) : p_(p), made_(p.domains->size()) {
        ctx_.school = &p.payload.at("school");
        ctx_.section = &p.payload.at("section");
        ctx_.pupil = p.pupil;
        ctx_.periods = p.periods;
        ctx_.domains = p.domains;
        ctx_.summaries = &record_or_empty(member(*p.pupil, "summaries"), "assessment results");
        ctx_.draft = p.payload.at("draft").get<bool>();
        styles_.resize(sheets(p.layout).size());
    }

    void page(std::string& out, const PlanPage& pg, StaleMap* stale = nullptr) {
        const Json& sh = p_.sheet(pg);
        auto& styles = styles_[pg.sheet];
        // Block styles are built on the first page drawn from the sheet and reused by its later
        // pages.
        if (!styles) {
            styles.emplace();
            for (const Json& b : member(sh, "blocks")) styles->push_back(block_style(b));
        }
        ctx_.pageLabel = pg.pageLabel;
        // The page's paginated flow prints its group (nothing when it overflows); every other
        // flow block its whole assignment.
        std::vector<std::string> flow_tables(member(sh, "blocks").size());
        for (const auto& f : p_.flows) {
            if (f.sheet != pg.sheet) continue;
            // Example: a page of a sheet whose paginated flow is block 2 and which has another
            // flow at block 5. Block 2 prints the page's group, and block 5 prints all its domains
            // on every page.
            if (pg.flow && *pg.flow == f.block)
                flow_tables[f.block] = pg.group ? tables(*pg.group) : std::string();
            else
                flow_tables[f.block] = tables(f.domains);
        }
        append_sheet(out, sh, p_.layout, ctx_, flow_tables, pg.index, pg.total, stale, &*styles);
    }

private:
    // Finds each domain's cache slot by its offset from the first element of the preview's domain
    // list. Group pointers must therefore point into that same list. Each table is built once
    // across all pages.
    std::string tables(const DomainGroup& group) {
        std::string html;
        const Json* first = p_.domains->empty() ? nullptr : &(*p_.domains)[0];
        for (const Json* d : group) {
            auto& t = made_[static_cast<std::size_t>(d - first)];
            if (!t) t = printdocs::detail::domain_table(*p_.pupil, *d, *p_.periods);
            html += *t;
        }
        return html;
    }

    const Preview& p_;
    RenderContext ctx_;
    std::vector<std::optional<std::string>> made_;
    std::vector<std::optional<std::vector<std::string>>> styles_;
};

// Stale cell addresses by block id, blocks in the order they first reported one.
class StaleAddresses {
public:
    // Blocks found in this page's map join the order list the first time they report; their
    // addresses merge with earlier ones.
    void add(const Json& sh, const StaleMap& page) {
        if (page.empty()) return;
        // The sheet reports blocks in drawing order: by stacking level, then stored order.
        const Json& blocks = member(sh, "blocks");
        std::vector<std::size_t> order(blocks.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return blocks[a].at("z").get<double>() < blocks[b].at("z").get<double>();
        });
        for (std::size_t i : order) {
            const std::string id = common::text_form(blocks[i].at("id"));
            auto it = page.find(id);
            if (it == page.end()) continue;
            auto [known, fresh] = all_.try_emplace(id);
            if (fresh) order_.push_back(id);
            known->second.insert(it->second.begin(), it->second.end());
        }
    }

    // Ids come out in the order they first reported.
    Json json() const {
        Json out = Json::object();
        for (const auto& id : order_) out[id] = Json(all_.at(id));
        return out;
    }

private:
    std::vector<std::string> order_;
    StaleMap all_;
};

// With no role every problem is added; with a role only those of that sheet.
void add_problems(Json& out, const std::vector<LayoutProblem>& list, const std::string* role = nullptr) {
    for (const auto& pr : list)
        if (!role || pr.sheet == *role) out.push_back(Json{{"block", pr.block}, {"why", pr.message}});
}

// Turns each overflow record into a sentence. For example, holds 12 and fits 5 give "Holds 12
// domains; there is room for about 5. …".
void add_overflow_sentences(Json& out, const Json& overflow) {
    for (const auto& [id, rec] : overflow.items())
        out.push_back(Json{{"block", id},
                           {"why", "Holds " + std::to_string(int_of(member(rec, "holds"), "number of domains held")) +
                                       " domains; there is room for about " +
                                       std::to_string(int_of(member(rec, "fits"), "number of domains that fit")) +
                                       ". Split it into pages, or give it more of the sheet."}});
}

// Takes the style by value, so the caller's text is left alone.
std::string scoped(std::string style, const std::optional<std::string>& scope) {
    if (scope) replace_all(style, CONTAINER, *scope);
    return style;
}

}  // namespace

// When the instrument names a pupil, a copy without pupil and section is used. The page size falls
// back to the first MM_PAGE entry. A limit below 1 still draws one page, and no more pages are
// drawn than the plan has.
Json preview_pages(const Json& layout, const Json& instrument, const Json& scope, const Json& limit) {
    // The gallery always shows the made-up pupil, whatever pupil the page has open.
    Json own;
    const Json* inst = &instrument;
    if (instrument.is_object() && !member(instrument, "pupil").is_null()) {
        own = instrument;
        own.erase("pupil");
        own.erase("section");
        inst = &own;
    }
    const Preview p(layout, *inst);
    const Json& size = member(member(p.layout, "page"), "size");
    const PaperSize* paper = mm_page(size.is_string() ? size.get_ref<const std::string&>() : std::string_view());
    if (!paper) paper = &MM_PAGE[0];
    const std::int64_t n = std::max<std::int64_t>(int_of(limit, "page limit"), 1);
    const std::optional<std::string> where = scope_text(scope);

    Drawer draw(p);
    Json pages = Json::array();
    const auto count = std::min<std::size_t>(p.plan.size(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < count; ++i) {
        const PlanPage& pg = p.plan[i];
        const Json& sh = p.sheet(pg);
        std::string html;
        draw.page(html, pg);
        Json e = Json::object();
        e["role"] = sh.at("key");
        e["key"] = sh.at("key");
        e["label"] = sh.at("label");
        e["index"] = pg.index;
        e["total"] = pg.total;
        e["html"] = std::move(html);
        pages.push_back(std::move(e));
    }

    std::string style = p.style();
    // Taken over the unscoped text: one class per layout, whatever the instrument or scope.
    const std::string cls = "tplp" + sha1_hex(style).substr(0, 10);
    // With a scope such as ".gallery", every "#printContainer" becomes ".gallery.tplp" plus ten
    // hex digits, so the rules reach only this layout's container.
    if (where) replace_all(style, CONTAINER, *where + "." + cls);

    Json out = Json::object();
    out["ok"] = true;
    out["w"] = paper->width;
    out["h"] = paper->height;
    out["style"] = std::move(style);
    out["cls"] = cls;
    out["pages"] = std::move(pages);
    return out;
}

// Draws every planned page, collecting stale cell addresses per page. It then gathers the fit,
// placement and field problems for all sheets, plus one sentence per overflowing flow.
Json preview_sheets(const Json& layout, const Json& instrument, const Json& scope) {
    const Preview p(layout, instrument);
    std::string style = scoped(p.style(), scope_text(scope));

    Drawer draw(p);
    StaleAddresses stale;
    Json pages = Json::array();
    for (const PlanPage& pg : p.plan) {
        const Json& sh = p.sheet(pg);
        StaleMap found;
        std::string html;
        draw.page(html, pg, &found);
        stale.add(sh, found);
        Json e = Json::object();
        e["key"] = sh.at("key");
        e["label"] = sh.at("label");
        e["index"] = pg.index;
        e["total"] = pg.total;
        e["pageLabel"] = pg.pageLabel;
        e["html"] = std::move(html);
        pages.push_back(std::move(e));
    }

    Json problems = Json::array();
    add_problems(problems, check_fit(p.layout));
    add_problems(problems, check_domains_placed(p.layout, *p.domains));
    add_problems(problems, check_fields(p.layout, *p.periods, *p.domains));
    Json overflow = p.overflow();
    add_overflow_sentences(problems, overflow);

    Json out = Json::object();
    out["ok"] = true;
    out["style"] = std::move(style);
    out["pages"] = std::move(pages);
    out["plan"] = p.plan_json();
    out["problems"] = std::move(problems);
    out["assigned"] = p.assigned();
    out["overflow"] = std::move(overflow);
    out["cellIssues"] = stale.json();
    out["layout"] = p.layout;
    return out;
}

// Draws one page and returns the whole plan and problems alongside it. When the plan has no page
// at all, the result reports zero pages and its html holds only the stylesheet.
Json build_preview(const Json& layout, const Json& role, const Json& instrument, const Json& scope, const Json& index) {
    const Preview p(layout, instrument);
    const std::optional<std::string> where = scope_text(scope);

    // The requested page of the sheet, else its first page, else the layout's first page. The
    // index is read only while a page of the requested sheet is matched.
    const PlanPage* want = nullptr;
    const PlanPage* first_of_role = nullptr;
    std::optional<std::int64_t> n;
    for (const PlanPage& pg : p.plan) {
        // The role is compared as Json, so a role of another kind matches no sheet.
        if (p.sheet(pg).at("key") != role) continue;
        if (!first_of_role) first_of_role = &pg;
        // A blank index means 0 and a negative one is clamped to 0. An index past the sheet's last
        // page falls back to the sheet's first page.
        if (!n) n = common::is_blank(index) ? 0 : std::max<std::int64_t>(int_of(index, "page number"), 0);
        if (pg.index == *n) {
            want = &pg;
            break;
        }
    }
    if (!want) want = first_of_role;
    if (!want && !p.plan.empty()) want = &p.plan.front();
    if (!want) {
        Json out = Json::object();
        out["ok"] = true;
        out["role"] = role;
        out["index"] = 0;
        out["pages"] = 0;
        out["plan"] = Json::array();
        out["problems"] = Json::array();
        out["layout"] = p.layout;
        out["html"] = scoped(p.style(), where);
        return out;
    }

    const Json& sh = p.sheet(*want);
    const std::string shown = sh.at("key").get<std::string>();
    // The page's html is appended after the scoped stylesheet in the same string.
    std::string html = scoped(p.style(), where);
    Drawer draw(p);
    draw.page(html, *want);

    Json problems = Json::array();
    // Fit and field problems are limited to the shown sheet, while placement problems and overflow
    // sentences cover the whole layout.
    add_problems(problems, check_fit(p.layout), &shown);
    add_problems(problems, check_domains_placed(p.layout, *p.domains));
    add_problems(problems, check_fields(p.layout, *p.periods, *p.domains), &shown);
    Json overflow = p.overflow();
    add_overflow_sentences(problems, overflow);

    Json out = Json::object();
    out["ok"] = true;
    out["role"] = shown;
    out["index"] = want->index;
    out["pages"] = want->total;
    out["plan"] = p.plan_json();
    out["problems"] = std::move(problems);
    out["assigned"] = p.assigned();
    out["overflow"] = std::move(overflow);
    out["layout"] = p.layout;
    out["html"] = std::move(html);
    return out;
}

}  // namespace sheetlayout
