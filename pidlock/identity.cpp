// The lock by identity: which process holds it, and which file it was made for. Both are told
// so that no other process and no other file can pass for them: a process id is reused after
// its process ends, starts again at each boot, names another process in another pid namespace
// and on another computer; an inode number is given again to a file made after one was removed,
// and a device number names whatever is attached through it (the same stick attached again gets
// another).
#include <charconv>
#include <cstdint>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace pidlock::detail {

namespace {

// A lock file holds a few bytes; anything large is not one.
constexpr std::size_t MAX_LOCK_BYTES = 64 * 1024;

constexpr const char* NOT_NAMED = "The lock does not name its process and its file.";

template <typename T>
std::optional<T> whole(const common::Json& record, const char* key) {
    return member<T>(record, key, NOT_NAMED);
}

template <typename T>
common::Json or_null(const std::optional<T>& v) {
    return v ? common::Json(*v) : common::Json(nullptr);
}

std::optional<std::string> text(const common::Json& record, const char* key) {
    return member<std::string>(record, key, NOT_NAMED);
}

}  // namespace

std::string read_lock_text(const fs::path& lock_file) {
    // Lock files are made whole by one exclusive creation, never written in place, so there is
    // no copy of an interrupted write to look for.
    std::string text = platform::read_file_head(lock_file, MAX_LOCK_BYTES + 1);
    if (text.size() > MAX_LOCK_BYTES) throw common::ValueError("That file is too large.");
    return text;
}

std::optional<FileIdentity> file_identity(const fs::path& doc) {
    const platform::OpenedFile opened = platform::open_with_identity(doc);
    if (!opened) return std::nullopt;
    const platform::FileIdentity& got = opened.id;
    FileIdentity id;
    id.device = static_cast<unsigned long long>(got.dev);
    id.inode = static_cast<unsigned long long>(got.ino);
    id.file_system = got.file_system;
    if (got.born_ns >= 0) {
        id.birth_ns = got.born_ns;
    } else if (got.generation >= 0) {
        id.generation = static_cast<unsigned long long>(got.generation);
    } else {
        id.name = doc.string();
    }
    return id;
}

bool lock_is_for(const FileIdentity& then, const FileIdentity& now) {
    if (then.inode != now.inode || then.birth_ns != now.birth_ns || then.generation != now.generation) return false;
    // A later file given the inode number of one that was removed (a stick taken out and put back
    // numbers its files anew) is told apart by nothing else than its name.
    if (!then.birth_ns && !then.generation && (!then.name || then.name != now.name)) return false;
    return platform::same_file_system(then.file_system, static_cast<dev_t>(then.device), now.file_system,
                                      static_cast<dev_t>(now.device));
}

bool may_be_another_file(const FileIdentity& then, const FileIdentity& now) {
    if (!platform::same_file_system(then.file_system, static_cast<dev_t>(then.device), now.file_system,
                                    static_cast<dev_t>(now.device))) {
        return true;
    }
    return !then.birth_ns && !then.generation;
}

std::vector<std::string> identity_lock_names(const FileIdentity& file) {
    std::vector<std::string> names;
    const std::string inode = std::to_string(file.inode) + ".lock";
    if (!file.file_system.empty()) {
        // "uuid:…" or "fsid:…", hexadecimal after the colon.
        std::string id = file.file_system;
        for (char& c : id) {
            if (c == ':') c = '-';
        }
        names.push_back(id + "-" + inode);
    }
    names.push_back(std::to_string(file.device) + "-" + inode);
    return names;
}

std::string identity_lock_name(const FileIdentity& file) { return identity_lock_names(file).front(); }

std::string identity_content(const Owner& owner, const FileIdentity& file) {
    common::Json j = common::Json::object();
    j["pid"] = owner.pid;
    j["start"] = or_null(owner.start);
    j["boot"] = or_null(owner.boot);
    j["pid_namespace"] = or_null(owner.pid_namespace);
    j["host"] = or_null(owner.host);
    j["machine"] = or_null(owner.machine);
    j["file_system"] = file.file_system;
    j["device"] = file.device;
    j["inode"] = file.inode;
    j["birth"] = or_null(file.birth_ns);
    j["generation"] = or_null(file.generation);
    j["name"] = or_null(file.name);
    return common::dump_json(j);
}

std::pair<Owner, FileIdentity> read_identity_lock(const fs::path& lock_file) {
    const common::Json j = common::parse_json(read_lock_text(lock_file));
    if (!j.is_object()) throw common::TypeError("The lock file does not hold a JSON object.");
    const std::optional<long long> pid = whole<long long>(j, "pid");
    const std::optional<unsigned long long> device = whole<unsigned long long>(j, "device");
    const std::optional<unsigned long long> inode = whole<unsigned long long>(j, "inode");
    auto boot = j.find("boot");
    if (!pid || !device || !inode || boot == j.end() || !(boot->is_string() || boot->is_null())) {
        throw common::TypeError("The lock does not name its process and its file.");
    }
    Owner owner;
    owner.pid = *pid;
    read_told(j, owner);
    // Locks of earlier versions name the file system by its device alone, and no name.
    FileIdentity file{*device,
                      *inode,
                      text(j, "file_system").value_or(""),
                      whole<long long>(j, "birth"),
                      whole<unsigned long long>(j, "generation"),
                      text(j, "name")};
    return {std::move(owner), file};
}

}  // namespace pidlock::detail
