#include "docstore/docstore.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <openssl/crypto.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "docstore/detail.hpp"
#include "kalvoro_settings.h"
#include "platform/platform.hpp"

namespace docstore {

namespace {

constexpr const char* NOTHING_TO_SAVE = "Nothing to save.";
constexpr const char* UNKNOWN_KIND = "Unknown document kind.";
constexpr const char* EMPTY_FILE = "That file is empty.";
constexpr const char* DAMAGED_FILE =
    "This file was opened and saved by another program, which changed it. Word, Excel and Notepad cannot "
    "read an VUV file, and saving from one damages it. Use a copy of the file made before that happened.";
constexpr const char* NOT_A_SECTION_FILE = "That file is not a Kalvoro VUV section file.";
constexpr const char* CANNOT_OPEN =
    "This VUV file could not be opened. It may have been edited outside the app, or saved by a different "
    "version.";
constexpr const char* NO_PERMISSION =
    "The file could not be saved because you do not have permission to save in that folder. Choose another "
    "folder.";
constexpr const char* FILE_NOT_WRITABLE =
    "The file could not be saved because you do not have permission to change it. Choose another name or "
    "folder.";
constexpr const char* READ_ONLY_DRIVE =
    "The file could not be saved because that drive is read-only. Choose another drive or folder.";
constexpr const char* DISK_FULL =
    "The file could not be saved because the disk is full. Free some space or choose another drive, then save "
    "again.";
constexpr const char* NO_FOLDER =
    "The file could not be saved because its folder does not exist. Choose another folder.";
constexpr const char* FOLDER_IN_THE_WAY =
    "The file could not be saved because a folder already has that name. Choose another name.";

// The size of the binary form of a text of `text_bytes` bytes.
constexpr std::size_t file_size_of(std::size_t text_bytes) {
    const std::size_t token = 1 + 8 + 16 + (text_bytes / 16 + 1) * 16 + 32;
    return detail::HEAD + (token + 2) / 3 * 4;
}
// Documents are small JSON texts; anything far beyond is not one of ours. The cap is the file of
// the largest text the JSON reader takes, so every document that could be saved opens again.
constexpr std::size_t MAX_FILE_BYTES = file_size_of(common::ParseLimits{}.max_bytes);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }


// The sentence for a save that the file system refused. The system's own words stay out where
// a plain cause can be named, as they would only confuse.
std::string save_failure(const std::error_code& code, const std::filesystem::path& path) {
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
            case EWOULDBLOCK:
                return "The file \"" + path.filename().string() +
                       "\" could not be saved because another program is using it. Close that program, then save "
                       "again.";
            case EACCES:
            case EPERM:
                return NO_PERMISSION;
            case EROFS:
                return READ_ONLY_DRIVE;
            case ENOSPC:
            case EDQUOT:
            case EFBIG:
                return DISK_FULL;
            case ENOENT:
            case ENOTDIR:
                return NO_FOLDER;
            case EISDIR:
                return FOLDER_IN_THE_WAY;
            default:
                break;
        }
    }
    return "The file could not be saved (" + code.message() + "). Try again, or save it in another folder.";
}

// The bytes of a document file; a folder, a pipe or a device is no document and is never read.
std::string read_raw(const std::filesystem::path& path) {
    try {
        return platform::read_file(path, MAX_FILE_BYTES);
    } catch (const platform::NotAFileError&) {
        throw DocumentError(NOT_A_SECTION_FILE);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::is_a_directory) throw DocumentError(NOT_A_SECTION_FILE);
        throw;
    }
}

}  // namespace

namespace detail {

std::string document_key() { return std::string(KALVORO_DOCUMENT_KEY); }

std::string open_token(std::string_view token) {
    std::string text;
    {
        std::string key_text = document_key();
        FernetKey key = fernet_key(key_text);
        OPENSSL_cleanse(key_text.data(), key_text.size());
        try {
            text = fernet_decrypt(key, token);
        } catch (const InvalidToken&) {
            throw DocumentError(CANNOT_OPEN);
        }
    }
    if (!common::is_valid_utf8(text)) throw common::ValueError("The document's text is not valid UTF-8.");
    return text;
}

}  // namespace detail

std::string encrypt_document(std::optional<std::string_view> text, std::string_view kind) {
    if (!text) throw DocumentError(NOTHING_TO_SAVE);
    char kind_byte = 0;
    for (const auto& [name, byte] : detail::KIND_BYTE) {
        if (name == kind) kind_byte = byte;
    }
    if (!kind_byte) throw DocumentError(UNKNOWN_KIND);

    std::string key_text = detail::document_key();
    detail::FernetKey key = detail::fernet_key(key_text);
    OPENSSL_cleanse(key_text.data(), key_text.size());
    std::string out;
    // Header, then the token's base64 (version, time, IV, padded ciphertext, MAC).
    out.reserve(detail::HEAD + (25 + (text->size() / 16 + 1) * 16 + 32 + 2) / 3 * 4);
    out.append(SIG);
    out.push_back(kind_byte);
    out.push_back(detail::VERSION);
    detail::fernet_encrypt_to(out, key, *text);
    return out;
}

std::string decrypt_document(std::string_view raw) {
    if (raw.empty()) throw DocumentError(EMPTY_FILE);
    if (starts_with(raw, SIG)) return detail::open_token(raw.substr(detail::HEAD < raw.size() ? detail::HEAD : raw.size()));
    for (std::string_view mangled : detail::MANGLED) {
        if (starts_with(raw, mangled)) throw DocumentError(DAMAGED_FILE);
    }
    for (const auto& [magic, kind] : detail::LEGACY) {
        (void)kind;
        if (starts_with(raw, magic)) {
            std::string_view rest = raw.substr(magic.size());
            std::size_t skip = rest.find_first_not_of("\r\n");
            return detail::open_token(skip == std::string_view::npos ? std::string_view{} : rest.substr(skip));
        }
    }
    // The plain form: one JSON object, leading white space kept.
    try {
        if (!common::is_valid_utf8(raw)) throw DocumentError(NOT_A_SECTION_FILE);
        common::Json value = common::parse_json(raw);
        if (!value.is_object()) throw DocumentError(NOT_A_SECTION_FILE);
    } catch (const common::ValueError&) {
        // Not JSON, or nested deeper than the reader goes.
        throw DocumentError(NOT_A_SECTION_FILE);
    }
    return std::string(raw);
}

std::string document_kind(std::string_view raw) {
    if (starts_with(raw, SIG) && raw.size() > SIG.size()) {
        for (const auto& [byte, kind] : detail::KINDS) {
            if (raw[SIG.size()] == byte) return std::string(kind);
        }
        return std::string(SECTION);
    }
    if (starts_with(raw, LEGACY_MAGIC_TEMPLATE)) return std::string(TEMPLATE);
    if (starts_with(raw, LEGACY_MAGIC)) return std::string(SECTION);
    return std::string(PLAIN);
}

bool is_encrypted(std::string_view raw) { return !raw.empty() && document_kind(raw) != PLAIN; }

std::string read_document(const std::filesystem::path& path) { return decrypt_document(read_raw(path)); }

std::pair<std::string, std::string> read_any(const std::filesystem::path& path) {
    std::string raw = read_raw(path);
    std::string kind = document_kind(raw);
    return {std::move(kind), decrypt_document(raw)};
}

namespace {

// Why a copy of a file's old bytes was not used, in the teacher's words.
std::string flaw_text(const platform::KeptCopy& kept) {
    using Flaw = platform::KeptCopy::Flaw;
    switch (kept.flaw) {
        case Flaw::OtherName:
            return "has another name as well (a link to it, as a copy of its folder made with links has)";
        case Flaw::NotAFile:
            return "is not a file";
        case Flaw::NotHers:
            return "belongs to another user";
        default:
            return "cannot be read (" + std::generic_category().message(kept.error) + ")";
    }
}

}  // namespace

namespace {

// The whole name, as the Save box takes it, so that a way out ends at this very file.
std::string whole_name(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return "\"" + (ec ? path : absolute).lexically_normal().string() + "\"";
}

// How to go on from a copy (`which`: "that copy", "one of them") to the file at `path`: every
// sentence that names a copy ends with it, so that following it ends in the file itself.
std::string way_out(const std::filesystem::path& path, std::string_view which) {
    return " To go on from " + std::string(which) + ", choose Open, set the file type to \"All files\" and open it, "
           "then choose Save As, type the whole name " + whole_name(path) + " and replace the file.";
}

// Where the program's folder would not note that the user was told of a copy: this open says so.
std::string unmarked(const platform::KeptCopy& kept) {
    return kept.unmarked ? " This program could not note in its own folder that you were told of this, so it will "
                           "tell you again at the next open. The copy stays where it is: a save removes a copy only "
                           "once the file holds the same bytes."
                         : "";
}

constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// A moment in this computer's time, as "3 March 2025 at 14:05:09"; month names are the program's
// own, so the window's locale cannot change them.
std::string moment(std::int64_t ns) {
    const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return "an unknown time";
    return std::to_string(tm.tm_mday) + " " + MONTHS[tm.tm_mon % 12] + " " + std::to_string(tm.tm_year + 1900) +
           " at " + two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min) + ":" + two_digits(tm.tm_sec);
}

// A text field of a document for a sentence: quoted, or `none` when blank.
std::string field(const common::Json& value, const char* none) {
    return common::is_blank(value) ? std::string(none) : "\"" + common::text_form(value) + "\"";
}

// What a copy holds that tells it apart from another: its class's section, teacher and pupils.
std::string holds(const std::filesystem::path& copy) {
    try {
        const common::Json doc = common::parse_json(read_document(copy));
        if (!doc.is_object()) return "it holds no class";
        const common::Json& pupils = common::member(doc, "pupils");
        const std::size_t count = pupils.is_array() ? pupils.size() : 0;
        return "section " + field(common::member(common::member(doc, "section"), "name"), "without a name") +
               ", teacher " + field(common::member(common::member(doc, "school"), "teacher"), "not named") + ", " +
               std::to_string(count) + (count == 1 ? " pupil" : " pupils");
    } catch (...) {
        return "it cannot be read";
    }
}

// Copies named together, newest first, each once with when its save was and what it holds.
std::string listed(std::vector<platform::KeptCopy::Named> copies) {
    std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.saved_ns > b.saved_ns; });
    std::string out;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == copies.size() ? " and " : ", ");
        out += "\"" + copies[i].path.string() + "\" (from a save on " + moment(copies[i].saved_ns) + "; " +
               holds(copies[i].path) + ")";
    }
    return out;
}

// The copies beside a file that cannot be read which no record ties to it: when each was made is
// its change time, as nothing else tells.
std::string may_hold(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& path) {
    std::vector<platform::KeptCopy::Named> copies;
    for (const auto& p : paths) {
        struct ::stat st {};
        const std::int64_t made =
            ::stat(p.c_str(), &st) == 0 ? std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec : 0;
        copies.push_back({p, made});
    }
    if (copies.size() == 1) {
        return "A copy that an earlier save of this file may have left is at " + listed(copies) +
               "; open it to see whether it holds your work." + way_out(path, "it");
    }
    return "Copies that earlier saves of this file may have left are at " + listed(copies) +
           "; open them to see which holds your work." + way_out(path, "one of them");
}

// Whether the file the mending was for then opened.
enum class Opens { Yes, No };

// What the mending found of the file at `path`, for the sentences below.
struct Finding {
    const platform::KeptCopy& kept;
    const std::filesystem::path& path;
    Opens opens;
    std::string name() const { return "\"" + path.filename().string() + "\""; }
    std::string copy() const { return "\"" + kept.copy.string() + "\""; }
};

Mended box(std::string told, std::string title, Mended::Tone tone) {
    Mended m;
    m.told = std::move(told);
    m.title = std::move(title);
    m.tone = tone;
    return m;
}

Mended put_back(const Finding& f) {
    return box("The last save of " + f.name() +
                   " was cut short, so the file as it was before that save has been put back. The changes made in "
                   "that save are not in it.",
               "File put back", Mended::Tone::Informs);
}

Mended unfinished(const Finding& f) {
    return box("The last save of " + f.name() + " did not finish; the file is as it was before that save.",
               "Last save not finished", Mended::Tone::Informs);
}

Mended kept_as_is(const Finding& f) {
    return box("The last save of " + f.name() +
                   " was cut short, and this program cannot tell what it left in the file, so the file is left as it "
                   "is. The file as it was before that save is " + (f.kept.unmarked ? "at " : "kept at ") + f.copy() +
                   "." + unmarked(f.kept) + way_out(f.path, "that copy"),
               "Copy of the file kept", Mended::Tone::Warns);
}

Mended several(const Finding& f) {
    return box("A save of " + f.name() + " was cut short, and this program cannot tell which of " +
                   std::to_string(f.kept.copies.size()) +
                   " copies kept by cut saves holds the file as it was, so nothing was put back and the file is left "
                   "as it is. The copies are " + (f.kept.unmarked ? "at " : "kept at ") + listed(f.kept.copies) +
                   "." + unmarked(f.kept) + way_out(f.path, "one of them"),
               "Copies of the file kept", Mended::Tone::Warns);
}

Mended unwritable(const Finding& f) {
    return box("The last save of " + f.name() + " was cut short and left the file damaged. The file as it was before "
                   "that save is kept at " + f.copy() + ", but this program could not put it back: it may not write "
                   "the file (the file or its drive is read-only, or the file is not yours). It will be put back the "
                   "next time the file is opened where it can be written.",
               "File not put back", Mended::Tone::Errs);
}

Mended not_put_back(const Finding& f) {
    return box("The last save of " + f.name() + " was cut short and left the file damaged, and putting back the file "
                   "as it was before that save failed (" + std::generic_category().message(f.kept.error) + "). The "
                   "file as it was before that save is kept at " + f.copy() + "; it will be put back the next time "
                   "the file is opened.",
               "File not put back", Mended::Tone::Errs);
}

Mended changed(const Finding& f) {
    if (f.opens == Opens::Yes) {
        return box("The last save of " + f.name() + " was cut short. The copy of the file as it was before that save, "
                       "at " + f.copy() + ", has been changed since, so nothing was put back and the file is left as "
                       "it is." + unmarked(f.kept) + " Open whichever of the two holds your work." +
                       way_out(f.path, "the copy"),
                   "Copy of the file changed", Mended::Tone::Warns);
    }
    // The file cannot be opened: the copy is the one of the two that may hold the work.
    return box("The last save of " + f.name() + " was cut short, and the file cannot be opened. The copy of the file "
                   "as it was before that save, at " + f.copy() + ", has been changed since, so nothing was put back; "
                   "it is the one that may hold your work." + unmarked(f.kept) + way_out(f.path, "that copy"),
               "Copy of the file changed", Mended::Tone::Warns);
}

Mended unusable(const Finding& f) {
    const bool readable = f.kept.flaw == platform::KeptCopy::Flaw::OtherName;
    return box("The last save of " + f.name() + " was cut short. The copy of the file as it was before that save, at " +
                   f.copy() + ", " + flaw_text(f.kept) + ", so this program left it alone: nothing was put back and "
                   "the file is left as it is." + (readable ? way_out(f.path, "that copy") : ""),
               "Copy of the file not used", Mended::Tone::Warns);
}

Mended missing(const Finding& f) {
    return box("The last save of " + f.name() + " was cut short, so the file is left as it is. The copy of the file "
                   "as it was before that save was kept at " + f.copy() + " and is not there now: " +
                   (f.kept.where == platform::KeptCopy::Where::FromItsFolder
                        ? "it has been removed or renamed."
                        : "it may have been moved with its folder, or removed."),
               "Copy of the file not found", Mended::Tone::Warns);
}

// What the mending found of the file at `path`, told for a file that opens or one that cannot be
// read; the box's title and kind.
Mended said(const platform::KeptCopy& kept, const std::filesystem::path& path, Opens opens) {
    const Finding f{kept, path, opens};
    using Found = platform::KeptCopy::Found;
    Mended m;
    switch (kept.found) {
        case Found::PutBack: m = put_back(f); break;
        case Found::Unfinished: m = unfinished(f); break;
        case Found::Kept: m = kept_as_is(f); break;
        case Found::Several: m = several(f); break;
        case Found::Unwritable: m = unwritable(f); break;
        case Found::NotPutBack: m = not_put_back(f); break;
        case Found::Changed: m = changed(f); break;
        case Found::Unusable: m = unusable(f); break;
        case Found::Missing: m = missing(f); break;
        case Found::Held:
            throw DocumentError("The file " + f.name() +
                                " could not be opened because another program is using it. Close that program, then "
                                "open it again.");
        default: break;
    }
    // Where the file holds only what the cut save left, that save is why it cannot be read.
    m.explains = kept.as_left;
    if (kept.damaged_records > 0) {
        m.damaged = "This program's record of an earlier save of this file is damaged, so nothing was put back from it.";
    }
    m.found = kept;
    return m;
}

}  // namespace

namespace {

// The program's folder, with how a document file is told whole: its token verifies and its text
// parses, and a token is all there is after the head. The reader stops at the padding that ends a
// token, as the reference does; for mending, bytes after it are what a cut left.
platform::KeptFolder judging_documents(const platform::KeptFolder& kept) {
    platform::KeptFolder out = kept;
    if (!out.whole) {
        out.whole = [](std::string_view bytes) {
            try {
                if (starts_with(bytes, SIG)) {
                    const std::string_view token = bytes.substr(std::min(detail::HEAD, bytes.size()));
                    const std::optional<std::string> decoded = detail::urlsafe_b64decode(token);
                    if (!decoded || detail::urlsafe_b64encode(*decoded) != token) return false;
                }
                common::parse_json(decrypt_document(bytes));
                return true;
            } catch (...) {
                return false;
            }
        };
    }
    return out;
}

}  // namespace

Mended recover_document(const std::filesystem::path& path, const platform::KeptFolder& kept_folder) {
    return said(platform::recover_kept(path, judging_documents(kept_folder), platform::Told::User), path, Opens::Yes);
}

void told(const Mended& m) { platform::forget_told(m.found); }

std::string unreadable(const Mended& m, const std::filesystem::path& path, const platform::KeptFolder& kept) {
    std::string out = path.empty() ? m.told : said(m.found, path, Opens::No).told;
    auto add = [&out](const std::string& sentence) {
        if (!sentence.empty()) out += (out.empty() ? "" : " ") + sentence;
    };
    add(m.damaged);
    if (path.empty()) return out;
    const auto& named = m.found.copies;
    std::vector<std::filesystem::path> unproven;
    for (const auto& copy : platform::unclaimed_copies(path, kept)) {
        // Already told of by what the mending found.
        if (copy == m.found.copy ||
            std::any_of(named.begin(), named.end(), [&](const auto& n) { return n.path == copy; })) {
            continue;
        }
        unproven.push_back(copy);
    }
    if (!unproven.empty()) add(may_hold(unproven, path));
    return out;
}

void write_document(const std::filesystem::path& path, std::optional<std::string_view> text, std::string_view kind,
                    const platform::KeptFolder& kept) {
    std::string bytes = encrypt_document(text, kind);
    try {
        platform::replace_file(path, bytes, /*sync=*/true, judging_documents(kept), ".part");
    } catch (const platform::OwnFolderError& e) {
        // A new file needs no copy of old bytes, so a Save As elsewhere keeps the changes.
        throw DocumentError("The file \"" + path.filename().string() +
                            "\" could not be saved because the program's own folder \"" + e.path1().string() +
                            (e.names_nothing ? "\" could not give the copy of the file's old bytes its name ("
                                             : "\" could not be written (") +
                            e.code().message() +
                            "). The file is untouched. To keep your changes, save them with Save As as a new file "
                            "in a folder on this computer.");
    } catch (const platform::NotWritableError&) {
        throw DocumentError(FILE_NOT_WRITABLE);
    } catch (const std::filesystem::filesystem_error& e) {
        throw DocumentError(save_failure(e.code(), path));
    }
    // Earlier versions wrote through "<path>.part"; one left by a crash of theirs goes now, as
    // their next save would have consumed it. Saves of this version never use that name.
    std::filesystem::path legacy = path;
    legacy += ".part";
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(legacy, ec);
    if (!ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status))) {
        std::filesystem::remove(legacy, ec);
    }
}

}  // namespace docstore
