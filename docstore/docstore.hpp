#pragma once
// Section and template files: the document text turned into file bytes (signature, kind byte,
// version byte, Fernet token of the text) and back, the older forms still read, and the one
// safe way of writing a document file.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace docstore {

// A document that cannot be saved or opened; the message is a sentence for the user.
class DocumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Document kinds.
inline constexpr std::string_view SECTION = "section";
inline constexpr std::string_view TEMPLATE = "template";
inline constexpr std::string_view PLAIN = "plain";  // neither the binary nor the older form

// The file signature: 0x89, "KVSF", CR, LF, 0x1A, LF.
inline constexpr std::string_view SIG{"\x89KVSF\r\n\x1a\n", 9};
// Magics of the older text form (read, never written).
inline constexpr std::string_view LEGACY_MAGIC = "KALVORO-ECD1";
inline constexpr std::string_view LEGACY_MAGIC_TEMPLATE = "KALVORO-ECDT1";

// The file bytes of a document text in the binary form. `text` absent: "Nothing to save.";
// a kind other than "section" or "template": "Unknown document kind.". An empty text is valid.
std::string encrypt_document(std::optional<std::string_view> text, std::string_view kind = SECTION);

// The document text held in file bytes of any readable form. Bytes that hold no document (empty,
// damaged by an editor, foreign, a token that does not open) throw DocumentError with the
// sentence for the user. A token that opens but whose text is not UTF-8, which this system never
// writes, throws common::ValueError.
std::string decrypt_document(std::string_view raw);

// The kind of file bytes; looks at no more than the first 13 bytes and never fails.
std::string document_kind(std::string_view raw);

// False for empty bytes, else whether the bytes are in the binary or the older form.
bool is_encrypted(std::string_view raw);

// The text of the document file at `path`, with the errors of decrypt_document. A pipe, a device
// or a socket is refused before any read with DocumentError "That file is not a Kalvoro VUV
// section file.". Other file-system errors (a missing or unreadable file, a folder) arrive as
// std::filesystem::filesystem_error, a file over the size cap as common::ValueError.
std::string read_document(const std::filesystem::path& path);

// The file's kind and text, from one read of the file; the errors of read_document.
std::pair<std::string, std::string> read_any(const std::filesystem::path& path);

// The sentence for a save of the file `path` names, which no longer names the file opened and held there.
std::string not_held(const std::filesystem::path& path);
// Where the file at `path` cannot be opened: what stands beside it at its journal's name that another account made and
// this account does not act on, and who decides it; empty where nothing such stands there.
std::string record_beside(const std::filesystem::path& path);

// The sentence for a save of `path` that the file system refused with `code`.
std::string save_failure(const std::error_code& code, const std::filesystem::path& path);

// What the journals cut saves left beside a file said, in sentences for the user.
struct Mended {
    std::string told;        // to tell once the file is open: what saves cut short left and what was
                             // done about it; "" when there is nothing to tell
    std::string title;       // the title of the box that tells it
    // The box's kind: it only informs (nothing is lost and nothing is left to do), warns while the
    // file opens (a copy is kept beside it), or tells of an error.
    enum class Tone { Informs, Warns, Errs };
    Tone tone = Tone::Errs;
    bool explains = false;   // a cut save is why the file cannot be read: `told` says all
    std::vector<platform::Settled> settled;
};

// Once `told` has reached the user, in a box or a reply she sees: the journals go, so the outcome
// is not told again.
void told(const Mended& mended);

// Before the document file at `path` is read, once: what saves cut short left beside it is decided
// under `locked` (the caller's kernel lock on the file), or where the caller holds none under a lock
// taken now; a file another program holds throws DocumentError saying so, nothing read or changed.
// A file left torn is put back where it may be written. With `every_here`, every journal of its
// folder that names the file is decided, also where it has one name.
Mended recover_document(const std::filesystem::path& path, platform::LockedFile* locked, bool every_here = false);

// read_any after recover_document, for a file that cannot be read as it is: every journal of its
// folder that names it is decided too (a save cut through another name, or before the file was
// renamed), what it said added to `mended`, and the file read again.
std::pair<std::string, std::string> read_recovered(const std::filesystem::path& path, platform::LockedFile* locked,
                                                   Mended& mended);

// Writes the document to a temporary file of this save alone beside `path` (flushed and synced),
// then replaces `path` in one atomic step, so readers always find a whole file; where a rename
// would lose what the file carries, in place under a journal beside it (platform::replace_file).
// `locked` is the caller's kernel lock on the file (null: one is taken for the write). A link at
// `path` is followed and the file it names is replaced in its own folder, so the link stays; a file
// replaced keeps its permission bits (and its owner and group where they may be set). A new file is
// named only where no other program named one meanwhile, with the rights of the file `rights_of` where one is given
// (a class saved from a copy kept beside its file). A file `locked` holds whose name now names another file, or
// none, is not written. A file the user may not write, or that the
// file system refuses to write, throws DocumentError with a sentence naming the cause (no permission
// on the file or in the folder, a read-only drive, a full disk, a missing folder, a folder of that
// name, another program holding the file, something in the way of its journal, what an earlier
// save cut short left that cannot be decided; else the system's own words), and leaves `path` as it
// was and no temporary file behind. A "<path>.part" left by a crash of an earlier version is removed
// after a successful save, and so are the temporary files of saves of `path` killed part-way, once
// stale. What earlier saves cut short left and this save gave beside the file as a copy is answered,
// for the caller to tell.
Mended write_document(const std::filesystem::path& path, std::optional<std::string_view> text, std::string_view kind,
                      platform::LockedFile* locked, const std::filesystem::path* rights_of = nullptr);

}  // namespace docstore
