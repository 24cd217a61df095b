#pragma once
// Internals of the shell, open to tests.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "docstore/docstore.hpp"

namespace window {
class Window;
}

namespace logic::detail {

using common::Json;

inline constexpr std::string_view SECTION_TYPES[] = {"Kalvoro VUV Files (*.kvsf)", "All files (*.*)"};

// The sentences refusing a path that is not UTF-8 text: the page holds paths as text, so it would
// send back, and save under, another name than the file's.
inline constexpr char NAME_CANNOT_OPEN[] =
    "That file's name cannot be used. Rename the file, or the folder it is in, and open it again.";
inline constexpr char NAME_CANNOT_SAVE[] =
    "The file could not be saved because the name of the file or of its folder cannot be used. Choose another "
    "name or folder.";

// The refusal of an open or save whose page stopped while it ran: the page loaded since shows
// the window's file, so the file is not kept as the window's.
inline constexpr char PAGE_GONE[] =
    "The page that asked for this file stopped working meanwhile, so the file is not kept open.";

// The refusal of a save into the window's own file whose page stopped while it was asked for:
// the page loaded since shows the file as it was, and a later save would write over this one.
inline constexpr char NOT_SAVED_PAGE_GONE[] =
    "The file was not saved: the page stopped working meanwhile. The page loaded again shows the file as it was "
    "last saved.";


// A DocResult of a status with a sentence.
Json status_reply(std::string_view status, const std::string& message);

// `message` followed by `sentence` when there is one.
std::string with_sentence(const std::string& message, const std::string& sentence);

// A path argument of the page; common::TypeError when it is not text.
const std::string& path_text(const Json& filepath);

// Whether the first 64 bytes of the file make a template document; false for any file error.
bool looks_like_template(const std::filesystem::path& path);

// The sentence refusing a save whose sealed parts changed.
std::string lock_message(const Json& parts, const Json& by);

// The folder of what ships beside the program (the page file, help.html).
std::filesystem::path get_base_dir();

// The splash page, the application mark inside it.
const std::string& skeleton_html();
// The application mark: a 128 x 128 PNG as standard base64.
const std::string& skeleton_mark();

// The page file as one Fernet token of the page key (set by load_shell, or by tests).
void set_page_token(std::string token);
// The page key (a build setting): 44 characters of URL-safe base64.
std::string page_key();

// The two closing flags.
bool close_in_progress();
bool updater_installing();
void reset_closing_flags();

// How the process ends at once; tests put a recorder in its place.
void set_exit_function(std::function<void(int)> exit_fn);
void exit_process(int code);

// The file name a template is offered under: the school's name made safe, then " template.kvsft".
std::string template_file_name(const Json& doc);

// A file name without its last extension; dots at the very start of the name do not count.
std::string file_stem(const std::string& name);

// Two paths name the same file: one file by its identity (through any link or other hard link),
// or, for a file not there, both made absolute and normalised, letter case counting, and links
// followed to the file they lead to.
bool same_file(const std::string& a, const std::string& b);
// Two paths name the same file by name alone: made absolute and normalised, letter case counting,
// links followed (what a lock file is named after).
bool same_path(const std::string& a, const std::string& b);
// The refusal of a save whose lock could not be taken, for `reason` (the system's words).
std::string not_locked(const std::string& path, const std::string& reason);
// Whether `path` is named as a copy the program gives beside a file whose save was cut short: such
// a copy is never remembered as a recent file, and its first save asks where.
bool is_kept_copy(const std::string& path);
// The whole name the first save of such a copy proposes: the file it was kept of, where that file
// does not open as a document; else the first free "<stem> (N)<ext>" beside it, N from 2.
std::string proposed_name(const std::string& copy);

// This account's record, in the file `file` of its settings folder, of the saves cut short it heard of but could
// neither end nor mark.
platform::HeardMemory heard_in(const std::filesystem::path& file);
// What an open that failed with `message` says, after the mending found `mended`: where a save
// cut short is why the document cannot be read (`document_error`), that alone, else `message` and
// what was found.
std::string not_opened(const std::string& message, bool document_error, const docstore::Mended& mended);
// What a save cut short left beside the section at `path`, decided under this process's lock on it.
docstore::Mended mend_locked(const std::string& path);
// The section at `path` read after mend_locked, under the same lock (docstore::read_recovered).
std::pair<std::string, std::string> read_locked(const std::string& path, docstore::Mended& mended);
// Tells what `mended` says in a box of its own in the window `w`; once the box is closed, it is
// forgotten. Logged in any case.
void tell_in_box(window::Window* w, const docstore::Mended& mended);

// A save whose page stopped while it was asked for answers a page that is gone: a box tells the
// user what the page would have shown. A refusal, with the reply's sentence:
void tell_not_saved(window::Window* w, const std::string& sentence);
// A saved file, by the box that tells of the stop: `what` ("The template") and its full path.
void tell_saved(window::Window* w, const std::string& what, const std::string& path);

}  // namespace logic::detail
