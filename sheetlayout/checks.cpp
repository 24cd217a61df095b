// Design checks: what the designer tells the teacher before anything is printed.
#include <algorithm>
#include <unordered_set>

#include "common/errors.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace detail {

// Returns the label of the first sheet whose key equals the given key, or the key's own text when
// that label is blank. The break means a later sheet with the same key is never consulted, and an
// unknown key also falls back to its text.
std::string sheet_label(const Json& layout, const Json& key) {
    for (const auto& s : sheets(layout)) {
        if (common::member(s, "key") != key) continue;
        const Json& label = common::member(s, "label");
        if (!common::is_blank(label)) return common::text_form(label);
        break;
    }
    return common::text_form(key);
}

// Gathers every "domainFlow" block on every sheet, in sheet order and then block order. Each entry
// pairs the sheet key with a pointer into the layout, so the result is usable only while that
// layout is alive and unchanged.
std::vector<FlowBlock> flow_blocks(const Json& layout) {
    std::vector<FlowBlock> out;
    for (const auto& s : sheets(layout))
        for (const auto& b : s.at("blocks"))
            if (b.at("type") == "domainFlow") out.push_back({s.at("key").get<std::string>(), &b});
    return out;
}

}  // namespace detail

namespace {

// A layout for the checks that repair their input.
Json normalised(const Json& layout) {
    // normalize can give back a blank value, and then the checks run against the default layout
    // instead.
    Json n = normalize(layout);
    return common::is_blank(n) ? default_layout() : n;
}

// Non-array input gives an empty list, and non-object elements are dropped, so later member
// lookups always see objects.
std::vector<Json> objects(const Json& list) {
    std::vector<Json> out;
    if (list.is_array())
        for (const auto& v : list)
            if (v.is_object()) out.push_back(v);
    return out;
}

std::string id_of(const Json& b) { return common::text_form(b.at("id")); }

}  // namespace

// Unlike the other checks, this one reads the layout as given and does not normalise it. A blank
// layout is swapped for the default one, which is held in a local so that the reference l stays
// valid. Each block can add up to three problems.
std::vector<LayoutProblem> check_fit(const Json& layout) {
    const Json standard = common::is_blank(layout) ? default_layout() : Json();
    const Json& l = standard.is_null() ? layout : standard;
    const Json& size = l.at("page").at("size");
    const PaperSize* paper = size.is_string() ? mm_page(size.get_ref<const std::string&>()) : nullptr;
    // The size must be text naming a paper size that mm_page recognises; anything else stops the
    // check with a ValueError.
    if (!paper) throw common::ValueError("The layout's paper size is not one the program knows.");
    std::vector<LayoutProblem> out;
    for (const auto& s : sheets(l)) {
        const std::string key = common::text_form(s.at("key"));
        for (const auto& b : s.at("blocks")) {
            double x = b.at("x").get<double>(), y = b.at("y").get<double>();
            double w = b.at("w").get<double>(), h = b.at("h").get<double>();
            if (x < 0 || y < 0) out.push_back({key, id_of(b), "starts off the page"});
            // The 0.5 slack tolerates rounding. With a width of 210, x=100 and w=110.4 give 210.4
            // and pass, while w=110.6 gives 210.6 and is reported.
            if (x + w > paper->width + 0.5) out.push_back({key, id_of(b), "runs past the right edge"});
            if (y + h > paper->height + 0.5) out.push_back({key, id_of(b), "runs past the bottom edge"});
        }
    }
    return out;
}

std::vector<LayoutProblem> check_domains_placed(const Json& layout, const Json& domains) {
    const Json l = normalised(layout);
    std::vector<Json> doms = objects(domains);
    if (doms.empty()) return {};
    auto flows = detail::flow_blocks(l);
    // With no domains or no checklist blocks, there is nothing to compare, so nothing is reported.
    if (flows.empty()) return {};

    // A flow block without a "domains" array takes every domain not placed elsewhere. The pointers
    // refer into flows, which is not resized after this point.
    std::vector<const detail::FlowBlock*> open;
    for (const auto& f : flows)
        if (!common::member(*f.block, "domains").is_array()) open.push_back(&f);
    std::vector<LayoutProblem> out;
    // When any open block exists, the first one prints every domain, so coverage cannot fail. Only
    // the second and later open blocks are reported. For example, three open blocks give two
    // problems, each naming the first block's sheet label.
    if (!open.empty()) {
        const std::string first = detail::sheet_label(l, open.front()->sheet);
        for (std::size_t i = 1; i < open.size(); ++i)
            out.push_back({open[i]->sheet, id_of(*open[i]->block),
                           "This prints no domain tables: the checklist block on " + first +
                               " is also set to take everything not placed elsewhere, and the first one takes it all."});
        return out;
    }
    // Looked up once per domain: a list searched for each would cost domains times flow keys.
    std::unordered_set<std::string> placed;
    // Only text entries count as placed. Other values in a block's domains list are skipped.
    for (const auto& f : flows)
        for (const auto& k : (*f.block)["domains"])
            if (k.is_string()) placed.insert(k.get<std::string>());
    for (const auto& d : doms) {
        const Json& key = common::member(d, "key");
        // A domain whose key is not text can never match a placed key, so it is always reported.
        if (key.is_string() && placed.count(key.get_ref<const std::string&>())) continue;
        std::string name;
        // The name comes from the first non-blank of label, name and key. If all three are blank,
        // the message begins with the bare phrase.
        for (const char* k : {"label", "name", "key"}) {
            const Json& v = common::member(d, k);
            if (!common::is_blank(v)) {
                name = common::text_form(v);
                break;
            }
        }
        // The sheet "*" and the empty block id mark a problem that belongs to the whole form
        // rather than to one block.
        out.push_back({"*", "", name + " is on no sheet - it would not be printed"});
    }
    return out;
}

std::vector<LayoutProblem> check_fields(const Json& layout, const Json& periods, const Json& domains) {
    const Json l = normalised(layout);
    // The text keys of the form's periods and domains, for one look-up per field block; a list
    // given with no text key at all still counts as given.
    struct Keys {
        bool given = false;
        std::unordered_set<std::string> texts;
        // If the list held no objects, nothing is flagged. Once given, a key is flagged when it is
        // missing. For example, periods [{key:"bosy"}] flag "eosy" but not "bosy".
        bool lacks(std::string_view k) const { return given && !texts.count(std::string(k)); }
    };
    auto keys_of = [](const Json& list) {
        Keys keys;
        for (const auto& o : objects(list)) {
            keys.given = true;
            const Json& k = common::member(o, "key");
            if (k.is_string()) keys.texts.insert(k.get<std::string>());
        }
        return keys;
    };
    const Keys period_keys = keys_of(periods), domain_keys = keys_of(domains);

    std::vector<LayoutProblem> out;
    for (const auto& s : sheets(l)) {
        const std::string key = common::text_form(s.at("key"));
        for (const auto& b : s.at("blocks")) {
            if (b.at("type") != "field") continue;
            const Json& field = common::member(b, "field");
            // Both a null field and one whose text is empty count as unchosen.
            const std::string f = field.is_null() ? std::string() : common::text_form(field);
            if (f.empty()) {
                out.push_back({key, id_of(b), "No field chosen - pick one in the panel on the right"});
                continue;
            }
            // Fields matching neither result pattern, such as learner or school fields, are left
            // unchecked. In both patterns, group 1 is the period.
            auto m = detail::RESULT_RE.full_match(f);
            if (!m) m = detail::SCORE_RE.full_match(f);
            if (!m) continue;
            std::string_view period = m->group(1);
            if (period_keys.lacks(period)) {
                std::string label;
                for (const auto& p : FIELD_PERIODS)
                    if (p.key == period) label = p.label;
                out.push_back({key, id_of(b), label + " is not on this form, so this prints blank"});
            }
            // Only score keys have four dots, as in "result.bosy.domain.gm.raw". Result keys have
            // two, so group 2 is treated as a domain key only for score fields.
            if (std::count(f.begin(), f.end(), '.') == 4 && domain_keys.lacks(m->group(2)))
                out.push_back({key, id_of(b), "That domain is not in this checklist"});
        }
    }
    return out;
}

}  // namespace sheetlayout
