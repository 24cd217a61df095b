#pragma once
// Internals of the lock files, open to tests.
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace pidlock::detail {

// A whole number or a text (std::string) member of a lock's record: nothing where it is absent or
// null; a member of another type makes the record no lock (common::TypeError with `why`).
template <typename T>
std::optional<T> member(const common::Json& record, const char* key, const char* why) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    const bool fits = std::is_same_v<T, std::string> ? it->is_string() : it->is_number_integer();
    if (!fits) throw common::TypeError(why);
    return it->template get<T>();
}

// The absolute, normalised form of a document path (letter case kept).
std::filesystem::path normalize(const std::filesystem::path& filepath);

// The document file itself that a normalised path names: links followed, in its real folder. Its
// lock file sits beside it, so one file reached through a link and by its own path has one lock.
std::filesystem::path document_file(const std::filesystem::path& normalized);

// The lock file of a normalised document path.
std::filesystem::path lock_path(const std::filesystem::path& filepath);

// Whether a process with this id runs; 0 and below never do.
bool pid_alive(long long pid);

// Whether the process `pid` clearly started after `lock_file` was last changed (its change time,
// which no program can set back), so that it cannot be the process that wrote it: its id was
// reused after the writer ended. False whenever either time cannot be told.
bool started_after(long long pid, const std::filesystem::path& lock_file);

// Removes a file, ignoring every failure.
void silent_remove(const std::filesystem::path& path);

// A process as a lock names it. Its id alone could be another process's: one that started after
// it ended, one of another boot, one of another pid namespace, one of another computer. What the
// system could not tell its writer is left untold.
struct Owner {
    long long pid = 0;
    std::optional<long long> start;  // clock ticks since the boot
    std::optional<std::string> boot;
    std::optional<unsigned long long> pid_namespace;
    std::optional<std::string> host;     // the computer's name, to tell the user
    std::optional<std::string> machine;  // the computer's identity
    // False where its /proc was another pid namespace's: it could not prove its start then.
    bool own_proc = true;
    bool operator==(const Owner&) const = default;
};

// The record of the process `pid` as this process sees it (this computer, boot and pid namespace).
// This process's own is read through /proc/self; where /proc is not its namespace's, its start
// is left untold and the record says so.
Owner owner_of(long long pid);

// Whether a record names this very process: its id, and whatever else it tells (start, boot, pid
// namespace) this process's.
bool is_this_process(const Owner& owner);

// What a lock proves of its holder. A lock is stale only on proof that its holder is gone; a
// holder that cannot be seen keeps it.
struct Judgement {
    enum class Verdict {
        STALE,         // its holder no longer runs: `because` says how that is known
        THIS_PROCESS,  // this very process
        HERE,          // the lock's process, which runs on this computer (`pid` as this process sees it)
        RUNS,          // a process of this computer with the lock's id runs, not proven its writer (`name`)
        UNCHECKED,     // its id cannot be looked for from here (this process cannot see every process)
        ELSEWHERE,     // a process of another computer (`host` its name, where the lock tells one)
        SANDBOX,       // a process of a pid namespace of this computer that cannot be seen into
        OUTSIDE,       // a process outside the sandbox this process runs in, which cannot see it
    };
    Verdict verdict = Verdict::STALE;
    long long pid = 0;
    std::optional<std::string> host;
    std::string because;
    std::optional<std::string> name;  // the program the process runs, as the system names it
};

// Judges the record of the lock file `lock_file`. Stale only on proof: of this computer, boot and
// pid namespace, its id runs no process or one of another start; of an earlier boot of a computer
// of this identity and name, the lock file last changed before this boot began; its pid namespace,
// seen from where every process is seen, holds no such process. A record that tells no boot or
// pid namespace (a lock of an earlier version, {"pid": N}) is stale only where this process sees
// every process and its id runs none, or one that started after the lock file was last changed.
// Times are compared on one clock, and not at all once the wall clock was set meanwhile.
Judgement judge(const Owner& record, const std::filesystem::path& lock_file);

// The content of the lock beside a document: one line of JSON, "pid" first, then what the system
// tells of the computer, the boot, the pid namespace and the start of `owner`.
std::string lock_content(const Owner& owner);

// The record a lock file beside a document holds: any JSON object, "pid" a number (cut to its
// integer part) or a text of decimal digits, 0 when missing; the other keys where present. Throws
// for anything else.
Owner read_lock(const std::filesystem::path& lock_file);

// Reads into `owner` what a lock's record tells of its process besides its id; throws for a value
// of the wrong type.
void read_told(const common::Json& record, Owner& owner);

// The text of a lock file, bounded in size.
std::string read_lock_text(const std::filesystem::path& lock_file);

// A file as its lock by identity tells it: its file system by the id it carries ("" where it
// carries none, and in locks of earlier versions) and the device it was attached through, its
// inode, and its birth time, else its generation number, which a later file given the same inode
// number does not share. Where the file system keeps neither, the name it was locked through (its
// real path) stands in for them: the lock then holds for that name only.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::string file_system;
    std::optional<long long> birth_ns;
    std::optional<unsigned long long> generation;
    std::optional<std::string> name;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `doc` (its real path), read from one open descriptor
// (platform::open_with_identity); nothing when there is no such file or it cannot be opened.
std::optional<FileIdentity> file_identity(const std::filesystem::path& doc);

// Whether a lock made for `then` is a lock of the file `now`.
bool lock_is_for(const FileIdentity& then, const FileIdentity& now);

// Whether the file a lock was made for may still be there besides `now`, which it is not: on
// another file system (a copy mounted beside it), or, where neither birth nor generation tells
// files apart, by another name. A lock for an earlier file of the same file system and inode
// number is not: that file is gone.
bool may_be_another_file(const FileIdentity& then, const FileIdentity& now);

// The names a file's lock by identity may have, the first the one it is taken by: after the
// file system's id and the inode where the file system carries an id ("uuid-<hex>-<inode>.lock"),
// then after the device and inode ("<device>-<inode>.lock"), as earlier versions name every lock
// and as a lock is taken where the first name is held for a file of another file system.
std::vector<std::string> identity_lock_names(const FileIdentity& file);

// The first of those names.
std::string identity_lock_name(const FileIdentity& file);

// The content of a lock by identity: a JSON object of the owner and the file.
std::string identity_content(const Owner& owner, const FileIdentity& file);

// The owner and the file a lock by identity names; throws for a file that is not one.
std::pair<Owner, FileIdentity> read_identity_lock(const std::filesystem::path& lock_file);

// A snapshot of the locks this process created: (document path, lock file), in creation order.
std::vector<std::pair<std::string, std::string>> held();

// The lock by identity that the lock of a document (by its normalised path) holds; nothing when
// it holds none.
std::optional<std::filesystem::path> held_identity(const std::filesystem::path& doc);

}  // namespace pidlock::detail
