#include "docstore/docstore.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "docstore/detail.hpp"
#include "kalvoro_settings.h"
#include "platform/platform.hpp"
#include "platform/rights.hpp"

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
constexpr const char* FILE_AND_FOLDER_NOT_WRITABLE =
    "The file could not be saved because you do not have permission to change it or to save in that folder. "
    "Choose another folder.";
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

// Whether this account may not do `what` to `at`, by the kernel's own check for its effective ids.
bool denied(const std::filesystem::path& at, int what) {
    return ::faccessat(AT_FDCWD, at.c_str(), what, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

// The sentence for a save refused for want of permission: a refusal reaches the save at whichever
// of its steps meets it first (the lock, the temporary, the rename), so what stands there now says
// whether the file, its folder or both keep this account out.
const char* not_permitted(const std::filesystem::path& path, bool file_refused = false) {
    std::filesystem::path file = path;
    try {
        file = platform::resolve_links(path);
    } catch (const std::filesystem::filesystem_error&) {
    }
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    struct stat st {};
    // A file the folder does not let this account reach is not judged: the folder is the cause.
    if (!file_refused && (::stat(file.c_str(), &st) != 0 || !denied(file, W_OK))) return NO_PERMISSION;
    return denied(folder, W_OK | X_OK) ? FILE_AND_FOLDER_NOT_WRITABLE : FILE_NOT_WRITABLE;
}

}  // namespace

// The sentence for a save that the file system refused. The system's own words stay out where
// a plain cause can be named, as they would only confuse.
std::string save_failure(const std::error_code& code, const std::filesystem::path& path) {
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
            case EWOULDBLOCK:
            case EEXIST:  // a new file another program named meanwhile
                return "The file \"" + path.filename().string() +
                       "\" could not be saved because another program is using it. Close that program, then save "
                       "again.";
            case EACCES:
            case EPERM:
                return not_permitted(path);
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

namespace {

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

// A text field of a document for a sentence: quoted, or `none` when blank.
std::string field(const common::Json& value, const char* none) {
    return common::is_blank(value) ? std::string(none) : "\"" + common::text_form(value) + "\"";
}

// What a copy holds that tells it apart from another: its class's section, teacher and pupils.
std::string holds(const std::filesystem::path& copy) {
    try {
        const std::string raw = read_raw(copy);
        if (raw.empty()) return "it is empty";
        const common::Json doc = common::parse_json(decrypt_document(raw));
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

// Whether a file stands at `path` that opens as a document.
bool opens(const std::filesystem::path& path) {
    try {
        decrypt_document(read_raw(path));
        return true;
    } catch (...) {
        return false;
    }
}

// Whether this account may remove the file `file` (owned by `owner`) from its folder.
bool may_remove(const std::filesystem::path& file, uid_t owner) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    struct stat fst {};
    const uid_t me = ::geteuid();
    if (::stat(folder.c_str(), &fst) != 0 || ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    return !(fst.st_mode & S_ISVTX) || me == 0 || me == owner || me == fst.st_uid;
}

// The account that owns the folder of `file`, for a sentence.
std::string folder_owner(const std::filesystem::path& file) {
    struct stat fst {};
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    return ::stat(folder.c_str(), &fst) == 0 ? platform::account(fst.st_uid) : std::string("that owns the folder");
}

// Whether the system's refusal `err` is one of rights, not of the disk.
bool refused_right(int err) { return err == EACCES || err == EPERM; }

// Who can decide what the account `by` left at `journal` beside `name` (the file `file`): that account by opening the
// file, where it still may; else the folder's owner, by moving it away.
std::string who_decides(const std::string& name, const std::filesystem::path& journal, const std::filesystem::path& file,
                        uid_t by) {
    if (platform::maker_may(journal, file, platform::Access::Read)) {
        return " The account " + platform::account(by) + ", which owns it, can decide it by opening " + name + ".";
    }
    return " The account " + platform::account(by) + ", which owns it, may no longer open " + name + ", so only the "
           "account " + folder_owner(journal) + ", which owns the folder, can move it away.";
}

// The sentence for a journal beside the name that cannot be read: for want of a right, naming the
// account that owns it; else the disk's own answer.
std::string unreadable(const std::string& name, const std::filesystem::path& journal, const std::filesystem::path& file,
                       int err, uid_t by) {
    const std::string beside = "\"" + journal.string() + "\"";
    if (err == EBADMSG) {
        return "What stands beside " + name + " at " + beside + " could not be read as this program's record of a save, "
               "so nothing was put back and the file is left as it is.";
    }
    if (!refused_right(err)) {
        return "What stands beside " + name + " at " + beside + ", where this program keeps its record of a save "
               "while it runs, could not be read (the disk answered: " + std::generic_category().message(err) +
               "), so nothing was put back and the file is left as it is.";
    }
    return "A save of " + name + " was cut short, and what it left beside the file, " + beside + ", cannot be read by "
           "this account (" + std::generic_category().message(err) + "), so nothing was put back and the file is left "
           "as it is." + who_decides(name, journal, file, by);
}

// How to go on from the copy of a class given beside the file `through`: its Save proposes that very name, which asks
// to replace a file that stands there; none where a class was saved there since.
std::string way_on_from(const std::filesystem::path& through) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(through, ec))) {
        return " To go on from that copy, open it, then choose Save.";
    }
    if (opens(through)) return " The file at that name keeps what was saved there since.";
    return " To go on from that copy, open it, choose Save, then Yes to replace the file.";
}

// What one journal beside the file at `path` said, told for a file that opens or one that cannot
// be read; the box's title and kind.
Mended said(const platform::Settled& s, const std::filesystem::path& path) {
    using Outcome = platform::Settled::Outcome;
    using Why = platform::Settled::Why;
    const std::string name = "\"" + path.filename().string() + "\"";
    const std::string through = "\"" + s.through.filename().string() + "\"";
    const std::string journal = "\"" + s.journal.string() + "\"";
    // Where it was decided through another name of the file than the one the save went through.
    const bool other_name = s.through.filename() != path.filename();
    Mended m;
    m.tone = Mended::Tone::Informs;
    switch (s.outcome) {
        case Outcome::PutBack:
            if (!s.done) {
                m.told = refused_right(s.error) || s.error == EROFS
                             ? "The last save of " + through + " was cut short and left the file damaged. The file as it "
                               "was before that save is kept in " + journal + ", but this program could not put it back: "
                               "it may not write the file (the file or its drive is read-only, or the file is not yours). "
                               "It will be put back the next time the file is opened where it can be written."
                             : "The last save of " + through + " was cut short and left the file damaged, and putting "
                               "back the file as it was before that save failed (" +
                               std::generic_category().message(s.error) + "). It is kept in " + journal +
                               " and will be put back the next time the file is opened.";
                m.title = "File Not Put Back";
                m.tone = Mended::Tone::Errs;
                m.explains = true;  // the cut save is why the file cannot be read
                break;
            }
            m.told = "The last save of " + through + " was cut short, so the file as it was before that save has been put "
                     "back" + (other_name ? " through the name " + name : "") +
                     ". The changes made in that save are not in it.";
            m.title = "File Put Back";
            break;
        case Outcome::NotFinished:
            m.told = "The last save of " + through + " did not finish; the file" +
                     (other_name ? ", opened as " + name + "," : "") + " is as it was before that save.";
            m.title = "Last Save Not Finished";
            break;
        case Outcome::Ended:
            if (s.why != Why::WasEmpty) break;
            m.told = "A save of " + through + " was cut short. The file held nothing before that save, so there is no "
                     "earlier file to give back; it is left as it is.";
            m.title = "Last Save Cut Short";
            break;
        case Outcome::CopyGiven:
            m.title = "Copy Of The File Kept";
            m.tone = Mended::Tone::Warns;
            if (!s.done) {
                m.told = "A save of " + through + " was cut short, and the file as it was before that save could not be "
                         "written beside the file (" + std::generic_category().message(s.error) + "). It is kept in " +
                         journal + ".";
                m.title = "Copy Of The File Not Kept";
                break;
            }
            if (s.earlier) {
                // Told beside what the later save's cut did: its own words, never "the last".
                m.told = "An earlier save of " + through + " was cut short, and " +
                         (s.why == Why::Gone       ? std::string("that file left its name after it.")
                          : s.why == Why::NotShown ? std::string("the file at that name was not shown to be the one it "
                                                                 "wrote.")
                          : s.why == Why::Damaged  ? std::string("the record it kept beside the file was damaged.")
                                                   : std::string("the file was written after it.")) +
                         " The file as it was before that earlier save is now at \"" + s.copy.string() + "\" (" +
                         holds(s.copy) + ")." + (opens(s.copy) ? way_on_from(s.through) : std::string());
                break;
            }
            if (s.why == Why::Gone) {
                m.told = "A save of " + through + " was cut short, and that file is no longer at its name (it was moved "
                         "or deleted).";
            } else if (s.why == Why::NotShown) {
                m.told = "A save of " + through + " was cut short; the file at that name is not shown to be the one it "
                         "wrote, so it is left as it is.";
            } else if (s.why == Why::Damaged) {
                m.told = "A save of " + through + " was cut short, and the record it kept beside the file, " + journal +
                         ", is damaged, so nothing in the file was changed.";
            } else {
                m.told = "The last save of " + through + " was cut short, and the file has been written since, so it is "
                         "left as it is.";
            }
            // A copy that is no class (another program's bytes) has no way on through this program.
            m.told += " The file as it was before that save is now at \"" + s.copy.string() + "\" (" + holds(s.copy) + ")." +
                      (opens(s.copy) ? way_on_from(s.through) : std::string());
            break;
        case Outcome::Kept:
            m.title = "File Not Put Back";
            m.tone = Mended::Tone::Errs;
            if (s.why == Why::Unreadable) {
                m.told = unreadable(name, s.journal, path, s.error, s.by);
                m.explains = refused_right(s.error);
                if (!m.explains) m.title = "File Not Checked";
            } else if (s.why == Why::Damaged) {
                m.told = "A save of " + through + " was cut short, and the record it kept beside the file, " + journal +
                         ", is damaged, so this program cannot tell what it holds, and nothing was changed. It may hold "
                         "part of the file as it was before that save: keep it where " + name + " does not hold what "
                         "you expect, else delete it.";
                m.title = "Record Of A Save Damaged";
                m.explains = true;
            } else {
                m.told = "The last save of " + through + " was cut short and left the file damaged. The file as it "
                         "was before that save is kept in " + journal + ", but this program could not put it back: "
                         "it may not write the file (the file or its drive is read-only, or the file is not yours). "
                         "It will be put back the next time the file is opened where it can be written.";
                m.explains = true;
            }
            break;
        default:
            break;
    }
    return m;
}

// What the journals beside the file at `path` said, added to `m`: one box, the gravest kind.
void add_said(Mended& m, std::vector<platform::Settled> found, const std::filesystem::path& path) {
    for (platform::Settled& s : found) {
        const Mended one = said(s, path);
        m.settled.push_back(std::move(s));
        if (one.told.empty()) continue;
        if (m.told.empty() || one.tone > m.tone) {
            m.title = one.title;
            m.tone = one.tone;
        }
        m.told = m.told.empty() ? one.told : m.told + " " + one.told;
        m.explains = m.explains || one.explains;
    }
}

// The copies given beside the empty or torn file at `path` that `m` does not name yet, added to it: told at each open
// until they go.
void add_copies(Mended& m, const std::filesystem::path& path) {
    for (const std::filesystem::path& copy : platform::copies_beside(path)) {
        const std::string at = "\"" + copy.string() + "\"";
        if (m.told.find(at) != std::string::npos) continue;
        const std::string one = "The file as it was before a save of \"" + path.filename().string() + "\" was cut short "
                                "is at " + at + " (" + holds(copy) + ")." +
                                (opens(copy) ? " To go on from that copy, open it, choose Save, then Yes to replace the file."
                                             : "");
        if (m.told.empty() || m.tone < Mended::Tone::Warns) {
            m.title = "Copy Of The File Kept";
            m.tone = Mended::Tone::Warns;
        }
        m.told = m.told.empty() ? one : m.told + " " + one;
    }
}

// The journals beside the file at `path` decided under `locked`, or under a lock taken for them.
std::vector<platform::Settled> settled(const std::filesystem::path& path, platform::LockedFile* locked, bool every_here) {
    const std::filesystem::path file = platform::resolve_links(path);
    const platform::Settling how{.told = true, .every_here = every_here};
    if (locked && *locked) return platform::settle_journals(file, locked, how);
    platform::LockedFile transient;
    switch (platform::lock_file(file, transient)) {
        case platform::Locking::Taken:
            return platform::settle_journals(file, &transient, how);
        case platform::Locking::Missing:
            // Its journal tells what became of the class it held.
            return platform::settle_journals(file, nullptr, how);
        case platform::Locking::InUse:
            throw DocumentError("The file \"" + path.filename().string() +
                                "\" could not be opened because another program is using it. Close that program, "
                                "then open it again.");
        default:
            // Nothing there, or nothing to lock: the read says what is wrong.
            return {};
    }
}

// The sentence for a save stopped by what stands beside the file.
std::string stopped_by(const platform::JournalError& e, const std::filesystem::path& path) {
    using Why = platform::JournalError::Why;
    const std::string name = "\"" + path.filename().string() + "\"", beside = "\"" + e.path2().string() + "\"";
    const std::string nothing = " Nothing was written. To keep your changes, choose Save As and save them in another "
                                "folder.";
    const std::string could_not = "The file " + name + " could not be saved because ";
    std::filesystem::path file = path;
    try {
        file = platform::resolve_links(path);
    } catch (const std::filesystem::filesystem_error&) {
    }
    switch (e.why) {
        case Why::InTheWay:
            return could_not + "another file, " + beside + ", owned by the account " + platform::account(e.by) +
                   ", has the name this program gives the record it keeps beside a file while saving it." +
                   (may_remove(e.path2(), e.by) ? " Move that file away, then save again."
                                                : " Only that account or the folder's owner may move it away.") +
                   nothing;
        case Why::Stays:
            if (!platform::maker_may(e.path2(), file, platform::Access::Read)) {
                return could_not + "what an earlier save of it cut short left beside it, " + beside + ", belongs to the "
                       "account " + platform::account(e.by) + ", which may no longer open " + name + ", so only the "
                       "account " + folder_owner(e.path2()) + ", which owns the folder, may remove it there." + nothing;
            }
            return could_not + "what an earlier save of it cut short left beside it, " + beside + ", belongs to the "
                   "account " + platform::account(e.by) + ", and only that account or the folder's owner may remove it "
                   "there; it goes at that account's next open of " + name + "." + nothing;
        case Why::Unreadable:
            if (e.code().value() == EBADMSG) {
                return could_not + "what stands beside it at " + beside + " could not be read as this program's record "
                       "of a save." + nothing;
            }
            if (!refused_right(e.code().value())) {
                return could_not + "what stands beside it at " + beside + ", where this program keeps its record of a "
                       "save while it runs, could not be read (the disk answered: " + e.code().message() + ")." + nothing;
            }
            return could_not + "what an earlier save cut short left beside it, " + beside + ", cannot be read by this "
                   "account (" + e.code().message() + "), and it may hold the only copy of the file as it was." +
                   who_decides(name, e.path2(), file, e.by) + nothing;
        case Why::NotPutBack:
            return could_not + "an earlier save cut short left it damaged, and it could not be put back (" +
                   e.code().message() + "). The file as it was is kept in " + beside + "." + nothing;
        case Why::Damaged:
            return could_not + "the record an earlier save cut short kept beside it, " + beside + ", is damaged, so "
                   "this program cannot tell whether it holds the only copy of the file as it was. Keep it where " +
                   name + " does not hold what you expect, else delete it, then save again." + nothing;
        case Why::PutBack: {
            const std::filesystem::path through = e.path2().parent_path() / e.path2().stem();
            return "The last save of \"" + through.filename().string() + "\" was cut short, so the file as it was before "
                   "that save has been put back. Your changes were not saved over it: open " + name + " to see it, or "
                   "choose Save As and save them under another name.";
        }
        case Why::NameTooLong: {
            const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
            const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
            return could_not + "its name is too long for a save in place, which keeps a record beside the file under "
                   "its name with \".journal\" after it: here a file saved in place may have a name of at most " +
                   std::to_string((longest > 0 ? longest : 255) - 8) + " bytes. Nothing was written. Choose Save As and "
                   "give it a shorter name.";
        }
        case Why::NoCopy:
            break;
    }
    return could_not + "the file as it was before an earlier save cut short, kept in " + beside + ", could not be "
           "given beside it (" + e.code().message() + ")." + nothing;
}

}  // namespace

std::string record_beside(const std::filesystem::path& path) {
    try {
        const std::filesystem::path file = platform::resolve_links(path), journal = platform::journal_path(file);
        struct stat st {};
        if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == ::geteuid() ||
            platform::maker_may(journal, file, platform::Access::Write)) {
            return {};
        }
        const std::string name = "\"" + path.filename().string() + "\"";
        struct stat fst {};
        if (::stat(file.c_str(), &fst) != 0) {
            // No file at the name: the record cannot be judged against one.
            return "Beside " + name + ", \"" + journal.string() + "\", owned by the account " +
                   platform::account(st.st_uid) + ", has the name of the record this program keeps of a save while it "
                   "runs. If it is the record of a save of that account's cut short, that account's next open of " +
                   name + " gives the file as it was before that save beside it.";
        }
        const std::string said = "Beside it, \"" + journal.string() + "\", owned by the account " +
                                 platform::account(st.st_uid) + ", has the name of the record this program keeps of a "
                                 "save while it runs; this program acts on it only for an account that may change the "
                                 "file.";
        const std::string decides = " If it is the record of a save of that account's cut short, that account's next "
                                    "open of " + name + " decides it";
        if (platform::maker_may(journal, file, platform::Access::Read)) return said + decides + ".";
        // Of an account the account database does not name, what its groups let it do cannot be told here.
        if (!platform::Account::owner_of(st).all_groups) {
            return said + decides + " where it may still change the file; else, once given that right again.";
        }
        return said + " That account may no longer open " + name + ": given the right to change the file again, its "
               "next open decides it. Only the account " + folder_owner(journal) + ", which owns the folder, may "
               "otherwise move it away.";
    } catch (const std::exception&) {
        return {};
    }
}

std::string not_held(const std::filesystem::path& path) {
    return "The file \"" + path.filename().string() + "\" could not be saved because the file you opened is no longer at "
           "that name: it was moved, or another file was put in its place. Nothing was written. To keep your changes, "
           "choose Save As and save them under a name you choose.";
}

Mended recover_document(const std::filesystem::path& path, platform::LockedFile* locked, bool every_here) {
    Mended m;
    try {
        add_said(m, settled(path, locked, every_here), path);
    } catch (const DocumentError&) {
        throw;
    } catch (const std::exception&) {
        // A path that cannot be followed: the read says why.
    }
    return m;
}

std::pair<std::string, std::string> read_recovered(const std::filesystem::path& path, platform::LockedFile* locked,
                                                   Mended& mended) {
    try {
        return read_any(path);
    } catch (const DocumentError&) {
        std::vector<platform::Settled> more = recover_document(path, locked, /*every_here=*/true).settled;
        // Those beside its name were told already.
        std::erase_if(more, [&](const platform::Settled& s) {
            return std::any_of(mended.settled.begin(), mended.settled.end(),
                               [&](const platform::Settled& told) { return told.journal == s.journal; });
        });
        add_said(mended, std::move(more), path);
    }
    try {
        return read_any(path);
    } catch (const DocumentError&) {
        // An empty or torn file points to the copies of it given beside it, each time until they go.
        add_copies(mended, path);
        throw;
    }
}

void told(const Mended& m) {
    for (const platform::Settled& s : m.settled) platform::forget_journal(s);
}

Mended write_document(const std::filesystem::path& path, std::optional<std::string_view> text, std::string_view kind,
                      platform::LockedFile* locked, const std::filesystem::path* rights_of) {
    std::string bytes = encrypt_document(text, kind);
    Mended given;
    std::vector<platform::Settled> found;
    // Another account's record at a name whose file is gone is that account's to decide: told with this save.
    std::error_code there;
    const std::string record = std::filesystem::exists(std::filesystem::symlink_status(path, there))
                                   ? std::string()
                                   : record_beside(path);
    // A save that failed still tells the copies it gave before.
    auto refused = [&](const std::string& sentence) {
        Mended copies;
        add_said(copies, std::move(found), path);
        told(copies);
        return DocumentError(copies.told.empty() ? sentence : sentence + " " + copies.told);
    };
    try {
        platform::replace_file(path, bytes, /*sync=*/true, locked, ".part", &found, rights_of);
    } catch (const platform::NotHeldError&) {
        throw refused(not_held(path));
    } catch (const platform::NotWritableError& e) {
        throw refused(e.code().value() == EROFS ? READ_ONLY_DRIVE : not_permitted(path, /*file_refused=*/true));
    } catch (const platform::JournalError& e) {
        throw refused(stopped_by(e, path));
    } catch (const platform::NotLastingError& e) {
        throw refused("The changes were saved to \"" + path.filename().string() + "\", but the drive did not confirm "
                      "that the save will last (" + e.code().message() + "): a power cut now could undo it. Save "
                      "again, or save it in another folder.");
    } catch (const std::filesystem::filesystem_error& e) {
        throw refused(save_failure(e.code(), path));
    }
    add_said(given, std::move(found), path);
    if (!record.empty()) {
        given.told = given.told.empty() ? record : given.told + " " + record;
        if (given.title.empty()) given.title = "Record Of A Save Beside The File", given.tone = Mended::Tone::Warns;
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
    return given;
}

}  // namespace docstore
