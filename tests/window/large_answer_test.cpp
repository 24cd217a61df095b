// Long texts in the answers of the real bridge (printouts of megabytes, the page itself) cross
// beside the answer's JSON text; the page must receive exactly the value the operation answered,
// keys in order, whatever the characters and wherever the texts sit.
#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/window/display.hpp"
#include "tests/window/page_window.hpp"
#include "tests/support/support.hpp"
#include "window/window.hpp"

using common::Json;

namespace {

// ASCII text of `length` bytes, varied by `seed`, with the characters JSON escapes.
std::string ascii_text(std::size_t length, int seed) {
    static const std::string words[] = {"<div class=\"sheet\">", "Juana", "\\", "\n", "\t", "quote\"d", "&amp;",
                                        "</script>", "{\"ok\":false}", "null", "\x01"};
    std::string text;
    for (std::size_t i = static_cast<std::size_t>(seed); text.size() < length; ++i) text += words[i % 11] + ' ';
    text.resize(length);
    return text;
}

// The same with `other` put in every `every` bytes (at a character boundary of the ASCII text).
std::string mixed_text(std::size_t length, int seed, const std::string& other, std::size_t every) {
    std::string ascii = ascii_text(length, seed), text;
    for (std::size_t at = 0; at < ascii.size(); at += every) {
        text += ascii.substr(at, every);
        text += other;
    }
    return text;
}

class LargeAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ensure_display();
        gui_ = &window::gtk_gui();
    }

    // Opens a window whose page asks "answer" for each case in turn and reports what it received
    // as JSON text; gives those texts parsed back.
    std::vector<Json> received(const std::vector<Json>& answers) {
        const std::string page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
async function main() {
  for (let i = 0; i < COUNT; i++) {
    const value = await kalvoro.api.answer(i);
    await kalvoro.api.report(JSON.stringify(value), typeof value === 'string' ? value.length : -1);
  }
}
main().catch(e => kalvoro.api.report('page error: ' + String(e && e.message || e), -2))
      .finally(() => kalvoro.api.done());
</script></body></html>)";
        std::string html = page;
        html.replace(html.find("COUNT"), 5, std::to_string(answers.size()));

        window::WindowOptions options;
        options.title = "Kalvoro VUV Checklist 1.7.5";
        options.html = html;
        options.width = 640;
        options.height = 480;
        options.storage_dir = storage_.path() / "webview";
        options.methods = {"answer"};
        testsupport::PageWindow window;
        bool finished = window.run(*gui_, options, [&](const std::string&, const Json& args) -> Json {
            return answers.at(args.at(0).get<std::size_t>());
        });
        EXPECT_TRUE(finished) << "the page did not finish in time";

        std::vector<Json> out;
        for (const Json& r : window.reports()) {
            const std::string& text = r.at(0).get_ref<const std::string&>();
            if (r.at(1) == -2) {
                ADD_FAILURE() << text;
                continue;
            }
            out.push_back(common::parse_json(text));
            out.back() = Json::array({out.back(), r.at(1)});
        }
        return out;
    }

    testsupport::SandboxHome home_;
    testsupport::TempDir storage_;
    window::Gui* gui_ = nullptr;
};

// Code units of a text in the page (UTF-16).
std::size_t utf16_length(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;   // one per code point
        if ((c & 0xF8) == 0xF0) ++n;   // a surrogate pair beyond the BMP
    }
    return n;
}

TEST_F(LargeAnswerTest, PageReceivesTheAnswerUnchanged) {
    const std::size_t big = 200 * 1024;
    // A text longer than the bridge's threshold in each position and with each kind of character.
    const std::string plain = ascii_text(big, 0);
    const std::string latin = mixed_text(big, 1, "Peñaflor ñ", 300);
    const std::string wide = mixed_text(big, 2, "K1 – “Sampaguita” ✓ 😀", 1000);
    const std::string edges = "\xEF\xBB\xBF" + mixed_text(big, 3, std::string("\0", 1) + "é", 5000) + "ü";
    // Invalid UTF-8: each stray byte arrives as U+FFFD, as the JSON writer has always sent it.
    const std::string invalid = mixed_text(big, 4, "\xC3(\xFF\xE2\x82", 4000);
    // Other characters too many to part the text: it travels inside the JSON text.
    const std::string dense = mixed_text(big, 5, "ñ", 2);
    // No ASCII character at all, in one run.
    std::string only_other;
    while (only_other.size() < big) only_other += "ñ€";

    std::vector<Json> answers = {
        Json(plain),
        Json{{"ok", true}, {"html", latin}, {"title", "VUV Checklists"}},
        Json{{"z", wide}, {"a", Json::array({1, edges, nullptr, Json{{"10", plain}, {"2", 2.5}, {"__proto__", latin}}})}},
        Json::array({invalid, dense, "", "short ñ", Json::object(), only_other}),
        Json{{"html", std::string(big, 'x') + "é"}, {"html2", "é" + std::string(big, 'x')}},
    };
    std::vector<Json> got = received(answers);
    ASSERT_EQ(got.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        // The page's JSON.stringify: keys in the page's order, which is the answer's order but for
        // integer-like keys, which JavaScript puts first.
        Json expected = common::parse_json(common::dump_json(answers[i]));
        if (i == 2) {
            Json& inner = expected["a"][3];
            inner = Json{{"2", 2.5}, {"10", inner["10"]}, {"__proto__", inner["__proto__"]}};
        }
        EXPECT_TRUE(got[i][0] == expected) << "differs";
        EXPECT_EQ(got[i][0].dump(), expected.dump()) << "order differs";
    }
    EXPECT_EQ(got[0][1], utf16_length(plain));
}

}  // namespace
