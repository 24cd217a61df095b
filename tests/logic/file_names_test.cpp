// Files whose path is not UTF-8 text (a Latin-1 name from an older computer, or a file in a
// folder so named). The page gets paths as text, with such bytes replaced, and saves to the path
// it was given: each road by which a chosen path reaches the page refuses it instead, and nothing
// is written anywhere.
#include <functional>
#include <map>

#include "config/config.hpp"
#include "pidlock/detail.hpp"
#include "tests/logic/fixture.hpp"

using namespace logictest;

namespace {

const std::string OPEN_REFUSED =
    "That file's name cannot be used. Rename the file, or the folder it is in, and open it again.";
const std::string SAVE_REFUSED =
    "The file could not be saved because the name of the file or of its folder cannot be used. Choose another "
    "name or folder.";

// What the page receives: the reply as the bridge writes it, read back.
Json as_page_sees(const Json& reply) { return common::parse_json(common::dump_json(reply)); }

class UnusableNames : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        fs::create_directory(doc("Se\xf1ora"));
        for (const char* name : {"Ni\xf1o.kvsf", "Se\xf1ora/Kinder.kvsf"}) section(name);
        for (const char* name : {"Ni\xf1o.kvsft", "Se\xf1ora/Form.kvsft"}) {
            docstore::write_document(doc(name), R"({"school": {"school": "Rosal ES"}})", docstore::TEMPLATE, nullptr);
        }
    }

    // Every file and folder among the documents and the user's templates, with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> found;
        for (const fs::path& root : {docs_, config::templates_dir()}) {
            if (!fs::exists(root)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                found[entry.path().string()] = entry.is_regular_file() ? testsupport::read_bytes(entry.path()) : "";
            }
        }
        return found;
    }

    // The page's Save: to the path it holds, whatever that is.
    static void page_saves(logic::Api& api, const Json& path) {
        if (path.is_string()) api.call("save_data_to_path", {R"({"pupils": [1]})", path});
    }
};

struct Road {
    const char* name;
    std::vector<std::string> paths;  // under the documents folder
    // Takes the path as the user and the page would, then saves where the page was told; answers
    // what the user was told, as the page sees it.
    std::function<Json(const std::string&)> take;
    Json told;
};

}  // namespace

TEST_F(UnusableNames, AreRefusedOnEveryRoadAndNothingIsWritten) {
    const Json open_refused = {{"status", "error"}, {"message", OPEN_REFUSED}};
    const Json save_refused = {{"status", "error"}, {"message", SAVE_REFUSED}};
    const std::vector<std::string> sections = {"Ni\xf1o.kvsf", "Se\xf1ora/Kinder.kvsf"};
    const std::vector<std::string> templates = {"Ni\xf1o.kvsft", "Se\xf1ora/Form.kvsft"};
    auto command_line = [](const std::string& path) {
        window::HeadlessGui gui;
        testing::internal::CaptureStdout();
        logic::Api& started = logic::start_app(gui, {path});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        Json init = as_page_sees(started.call("get_init_state", Json::array()));
        EXPECT_EQ(init["open_home"], true) << init.dump();
        page_saves(started, common::member(init, "current_file_path"));
        Json boxes = Json::array();
        for (const auto& box : gui.boxes()) boxes.push_back({{"title", box.title}, {"text", box.text}});
        return boxes;
    };
    auto opened_by = [this](const char* operation) {
        return [this, operation](const std::string& path) {
            window().push_open_answer(std::vector<std::string>{path});
            Json seen = as_page_sees(call(operation));
            page_saves(api(), common::member(seen, "filepath"));
            return seen;
        };
    };
    auto saved_by = [this](const char* operation, const char* content) {
        return [this, operation, content](const std::string& path) {
            window().push_save_answer(path);
            // Yes to replacing a file, as the user who chose it would answer.
            window().push_confirm_answer(true);
            Json seen = as_page_sees(call(operation, {content}));
            page_saves(api(), common::member(seen, "filepath"));
            return seen;
        };
    };
    const std::vector<Road> roads = {
        {"command line, section file", sections, command_line,
         Json::array({{{"title", "Cannot open this file"}, {"text", OPEN_REFUSED}}})},
        {"command line, template", templates, command_line,
         Json::array({{{"title", "Cannot open this template"}, {"text", OPEN_REFUSED}}})},
        {"open dialog", sections, opened_by("open_file_dialog"), open_refused},
        {"template open dialog", templates, opened_by("open_template_dialog"), open_refused},
        {"template import dialog", templates, opened_by("import_template_dialog"), open_refused},
        // Over an existing file, a new one in the folder, and a name typed without its extension.
        {"save-as dialog", {"Ni\xf1o.kvsf", "Se\xf1ora/New.kvsf", "Ni\xf1o"},
         saved_by("save_file_as_dialog", R"({"pupils": [2]})"), save_refused},
        {"template save dialog", {"Ni\xf1o.kvsft", "Se\xf1ora/New.kvsft", "Ni\xf1o"},
         saved_by("save_template_dialog", R"({"school": {"school": "Other ES"}})"), save_refused},
    };
    const std::map<std::string, std::string> before = files();
    for (const Road& road : roads) {
        for (const std::string& name : road.paths) {
            SCOPED_TRACE(std::string(road.name) + ": " + common::quoted(name));
            EXPECT_EQ(road.take(doc_path(name)), road.told);
            // No file replaced, none written under another name, no lock file left.
            EXPECT_EQ(files(), before);
            EXPECT_TRUE(pidlock::detail::held().empty());
            EXPECT_EQ(stored_config()["recent_files"], Json::array());
        }
    }
    // The refusal comes before any question about replacing a file.
    for (const auto& dialog : window().dialogs()) EXPECT_NE(dialog.kind, "confirm") << dialog.text;
    EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(UnusableNames, TheSameNamesInUtf8AreTaken) {
    const std::string nino = section("Ni\xc3\xb1o.kvsf");
    window().push_open_answer(std::vector<std::string>{nino});
    EXPECT_EQ(as_page_sees(call("open_file_dialog"))["filepath"], nino);
    fs::create_directory(doc("Se\xc3\xb1ora"));
    const std::string saved = doc_path("Se\xc3\xb1ora/Kinder.kvsf");
    window().push_save_answer(saved);
    EXPECT_EQ(as_page_sees(call("save_file_as_dialog", {R"({"pupils": [1]})"}))["filepath"], saved);
    EXPECT_EQ(docstore::read_document(saved), R"({"pupils": [1]})");

    window::HeadlessGui gui;
    testing::internal::CaptureStdout();
    logic::Api& started = logic::start_app(gui, {nino});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gui.boxes().empty());
    EXPECT_EQ(as_page_sees(started.call("get_init_state", Json::array()))["current_file_path"], nino);
}
