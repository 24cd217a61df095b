#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/errors.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Writes all of `data`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The alphabet of the random and check parts of a temporary file's name.
constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_LENGTH = 10;
constexpr std::size_t CHECK_LENGTH = 6;
// What sets the program's temporary names apart: "." "~", random letters, then letters that
// depend on the whole chosen name and the random ones. No person types that by chance, so the
// cleaner can tell the program's files from the user's.
constexpr std::string_view MARK = ".~";
// The suffix of the copy of a file's old bytes kept while it is written in place.
constexpr std::string_view KEPT_SUFFIX = ".bak";

// Letters and digits from the system's random source, for names no other writer picks.
std::string random_name() {
    unsigned char raw[RANDOM_LENGTH];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("no random bytes for a temporary name",
                                       std::error_code(errno, std::generic_category()));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string name;
    for (unsigned char c : raw) name += LETTERS[c % LETTERS.size()];
    return name;
}

// The check letters of a temporary name: FNV-1a over the whole chosen name and the random part.
std::string check_letters(std::string_view base, std::string_view random) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : base) mix(static_cast<unsigned char>(c));
    mix(0);
    for (char c : random) mix(static_cast<unsigned char>(c));
    std::string out;
    for (std::size_t i = 0; i < CHECK_LENGTH; ++i) {
        out += LETTERS[h % LETTERS.size()];
        h /= LETTERS.size();
    }
    return out;
}

// The start of `base` that leaves room for the mark and `suffix` within the system's longest
// name, cut before a UTF-8 sequence rather than inside it.
std::string_view name_start(std::string_view base, std::string_view suffix) {
    const std::size_t room = NAME_MAX - MARK.size() - RANDOM_LENGTH - CHECK_LENGTH -
                             std::max(suffix.size(), KEPT_SUFFIX.size());
    if (base.size() <= room) return base;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut);
}

// A new name of the program's own for a temporary file of `base` (a file name, no folder).
std::string temporary_name(std::string_view base, std::string_view suffix) {
    const std::string random = random_name();
    std::string name(name_start(base, suffix));
    name += MARK;
    name += random;
    name += check_letters(base, random);
    name += suffix;
    return name;
}

// Whether `name` is one that temporary_name gives for `base` and `suffix`.
bool is_temporary_of(std::string_view name, std::string_view base, std::string_view suffix) {
    const std::string_view start = name_start(base, suffix);
    if (name.size() != start.size() + MARK.size() + RANDOM_LENGTH + CHECK_LENGTH + suffix.size()) return false;
    if (!name.starts_with(start) || !name.ends_with(suffix)) return false;
    name.remove_prefix(start.size());
    if (!name.starts_with(MARK)) return false;
    name.remove_prefix(MARK.size());
    const std::string_view random = name.substr(0, RANDOM_LENGTH);
    for (char c : random) {
        if (LETTERS.find(c) == std::string_view::npos) return false;
    }
    return name.substr(RANDOM_LENGTH, CHECK_LENGTH) == check_letters(base, random);
}

// Removes the temporary files of earlier writes of `target` that were killed part-way: regular
// files named by temporary_name for it, beside it, untouched for STALE_TEMPORARY_AGE. A younger
// one may belong to a write still running. Names of earlier versions ("<name>.<8 letters>.part")
// stay: a person may name a file so. Links and folders stay; nothing here is followed. Best
// effort: the write it follows has succeeded, so no failure is reported.
void remove_stale_temporaries(const fs::path& target, std::string_view suffix) noexcept {
    try {
        const std::string base = target.filename().string();
        if (base.empty()) return;
        const fs::path folder = target.parent_path();
        int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return;
        DIR* dir = ::fdopendir(dfd);
        if (!dir) {
            ::close(dfd);
            return;
        }
        const auto cutoff = std::chrono::system_clock::now() - STALE_TEMPORARY_AGE;
        while (const dirent* entry = ::readdir(dir)) {
            if (!is_temporary_of(entry->d_name, base, suffix)) continue;
            struct stat st {};
            if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            const auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // Without AT_REMOVEDIR this never removes a folder, and a link swapped in meanwhile
            // is removed itself, never what it points to.
            if (mtime < cutoff) ::unlinkat(dfd, entry->d_name, 0);
        }
        ::closedir(dir);
    } catch (...) {
    }
}

}  // namespace

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

namespace {

// The longest chain of links followed, as the system itself follows them.
constexpr int MAX_LINK_HOPS = 40;

// How long the end of the process waits for the writes still running: far longer than a
// write takes, short enough that a write stuck on a lost drive does not keep the program alive.
constexpr std::chrono::seconds LONGEST_WAIT_FOR_WRITES{30};

std::mutex g_writes_mutex;
std::condition_variable g_writes_changed;
int g_writes_running = 0;
int g_writes_held = 0;

// One write of this process, counted while it runs. While writes are held none starts: the
// process is ending, and a write begun now would be cut short.
class RunningWrite {
public:
    RunningWrite() {
        std::unique_lock lock(g_writes_mutex);
        g_writes_changed.wait(lock, [] { return g_writes_held == 0; });
        ++g_writes_running;
    }
    ~RunningWrite() {
        std::lock_guard lock(g_writes_mutex);
        --g_writes_running;
        g_writes_changed.notify_all();
    }
    RunningWrite(const RunningWrite&) = delete;
    RunningWrite& operator=(const RunningWrite&) = delete;
};

// A descriptor closed when it goes.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `data` at `offset`, retrying short writes and interruptions.
bool write_all_at(int fd, std::string_view data, off_t offset) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::pwrite(fd, p, left, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        offset += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies every byte of `from` into `to`, both from their start.
bool copy_bytes(int from, int to) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all_at(to, std::string_view(buf, static_cast<std::size_t>(n)), at)) return false;
        at += n;
    }
}

// Makes a rename or a removal in `folder` durable.
void sync_folder(const fs::path& folder) {
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A file of this call alone, named by temporary_name for `target` in `folder`, made only if the
// name is free and never through a link: two saves of one path must not write into each other's
// file, and a planted link must not redirect a save. -1 with errno when it cannot be made.
int create_temporary(const fs::path& folder, const fs::path& target, std::string_view suffix, mode_t mode,
                     fs::path& made) {
    const std::string base = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        made = folder / temporary_name(base, suffix);
        int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || attempt == 99) return fd;
    }
}

// Moves the finished temporary file over `target`, or removes it and throws.
void move_into_place(const fs::path& tmp, const fs::path& target, bool sync, std::string_view suffix) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot write file", target, err);
    }
    if (sync) sync_folder(target.parent_path());
    remove_stale_temporaries(target, suffix);
}

// The write of atomic_write, and of replace_file where nothing is there yet: a new file under a
// temporary name, moved over `target` when whole. A crash leaves at most that file behind, which
// replaces nothing, which the next save does not reuse and which a later save removes once stale.
void write_new(const fs::path& target, std::string_view data, bool sync, std::string_view suffix) {
    fs::path tmp;
    const int fd = create_temporary(target.parent_path(), target, suffix, 0644, tmp);
    if (fd < 0) fail("cannot create temporary file", tmp, errno);
    int err = 0;
    if (!write_all(fd, data) || (sync && ::fsync(fd) != 0)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        fail("cannot write file", target, err);
    }
    move_into_place(tmp, target, sync, suffix);
}

// What a file carries besides its bytes, as a new file would have to be given it.
struct Keepings {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    // The access list with numeric ids; nothing on a file system without access lists.
    std::optional<std::string> acl;
    // Extended attributes by name; the access lists' own are in `acl`.
    std::map<std::string, std::string> xattrs;
    bool operator==(const Keepings&) const = default;
};

bool is_acl_attribute(std::string_view name) {
    return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

bool no_support(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The access list and attributes of the file `fd` or, with fd < 0, of `path` (not a link).
// False when they cannot be read.
bool read_extras(int fd, const fs::path& path, Keepings& k) {
    acl_t acl = fd >= 0 ? ::acl_get_fd(fd) : ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl) {
        char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        ::acl_free(acl);
        if (!text) return false;
        k.acl = text;
        ::acl_free(text);
    } else if (!no_support(errno)) {
        return false;
    }
    for (std::size_t size = 1024;; size *= 2) {
        std::string names(size, '\0');
        ssize_t n = fd >= 0 ? ::flistxattr(fd, names.data(), size) : ::llistxattr(path.c_str(), names.data(), size);
        if (n < 0 && errno == ERANGE && size < (1u << 20)) continue;
        if (n < 0) return no_support(errno);
        names.resize(static_cast<std::size_t>(n));
        for (std::size_t at = 0; at < names.size();) {
            const std::string name(names.c_str() + at);
            at += name.size() + 1;
            if (name.empty() || is_acl_attribute(name)) continue;
            std::string value(65536, '\0');
            ssize_t v = fd >= 0 ? ::fgetxattr(fd, name.c_str(), value.data(), value.size())
                                : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
            if (v < 0) return false;
            value.resize(static_cast<std::size_t>(v));
            k.xattrs.emplace(name, std::move(value));
        }
        return true;
    }
}

// Gives the new file `fd` (at `tmp`) what the old file carries; false where the system refuses
// something. Owner first: a change of owner may clear the set-id bits that the mode then
// restores. Only the super-user may give a file away.
bool give_keepings(int fd, const fs::path& tmp, const fs::path& old, const Keepings& k) {
    if (::fchown(fd, k.uid, k.gid) != 0 || ::fchmod(fd, k.mode) != 0) return false;
    if (k.acl) {
        // Set even when it says no more than the mode: a folder's default list may have given
        // the new file entries the old one never had.
        acl_t acl = ::acl_from_text(k.acl->c_str());
        if (!acl) return false;
        const bool set = ::acl_set_fd(fd, acl) == 0;
        ::acl_free(acl);
        if (!set) return false;
    }
    return k.xattrs.empty() || ::attr_copy_file(old.c_str(), tmp.c_str(), nullptr, nullptr) == 0;
}

// Writes a regular file that is there in place: its old bytes copied aside first (beside it,
// else in the temporary folder), then the file emptied and written. On a failure the old bytes
// are put back and the copy removed; a copy that could not be put back stays, as the only
// whole one. The file stays the same file, so its owner, group, mode, access list, attributes
// and other names stay as they were.
void write_in_place(const fs::path& file, std::string_view data, bool sync) {
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail("cannot write file", file, errno);
    const Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot write file", file, errno);
    if (!S_ISREG(st.st_mode)) {
        throw NotAFileError("cannot write file", file, std::error_code(ENXIO, std::generic_category()));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    fs::path kept;
    int kfd = create_temporary(file.parent_path(), file, KEPT_SUFFIX, 0600, kept);
    if (kfd < 0 && (errno == EACCES || errno == EPERM)) {
        std::error_code ec;
        const fs::path elsewhere = fs::temp_directory_path(ec);
        if (!ec) kfd = create_temporary(elsewhere, file, KEPT_SUFFIX, 0600, kept);
    }
    if (kfd < 0) fail("cannot write file", file, errno);
    const Fd kept_guard{kfd};
    if (!copy_bytes(fd, kfd) || (sync && ::fsync(kfd) != 0)) {
        const int err = errno;
        ::unlink(kept.c_str());
        fail("cannot write file", file, err);
    }
    if (::ftruncate(fd, 0) != 0 || !write_all_at(fd, data, 0) || (sync && ::fsync(fd) != 0)) {
        const int err = errno;
        if (::ftruncate(fd, 0) == 0 && copy_bytes(kfd, fd) && ::fsync(fd) == 0) ::unlink(kept.c_str());
        fail("cannot write file", file, err);
    }
    ::unlink(kept.c_str());
}

// Writes `data` over the regular file `file` (described by `st`), keeping what it carries:
// through a new file renamed over it where the new file can be given all of that and a
// rename loses nothing, else in place.
void write_keeping(const fs::path& file, std::string_view data, bool sync, std::string_view suffix,
                   const struct stat& st) {
    Keepings old;
    old.uid = st.st_uid;
    old.gid = st.st_gid;
    old.mode = st.st_mode & 07777;
    // A second name would keep the old bytes after a rename.
    if (st.st_nlink == 1 && read_extras(-1, file, old)) {
        fs::path tmp;
        const int fd = create_temporary(file.parent_path(), file, suffix, 0600, tmp);
        if (fd < 0) {
            // A folder the user may not add to: the file itself may still be written.
            if (errno != EACCES && errno != EPERM) fail("cannot create temporary file", tmp, errno);
        } else {
            // Given before any data goes in, so the content never sits in a file more open than
            // the one it replaces; read back after, since a write may clear set-id bits.
            bool carried = give_keepings(fd, tmp, file, old);
            int err = 0;
            if (carried) {
                if (!write_all(fd, data) || (sync && ::fsync(fd) != 0)) {
                    err = errno;
                } else {
                    Keepings now;
                    struct stat nst {};
                    carried = ::fstat(fd, &nst) == 0 && read_extras(fd, tmp, now);
                    now.uid = nst.st_uid;
                    now.gid = nst.st_gid;
                    now.mode = nst.st_mode & 07777;
                    carried = carried && now == old;
                }
            }
            if (::close(fd) != 0 && err == 0) err = errno;
            if (err != 0) {
                ::unlink(tmp.c_str());
                fail("cannot write file", file, err);
            }
            if (carried) {
                move_into_place(tmp, file, sync, suffix);
                return;
            }
            ::unlink(tmp.c_str());
        }
    }
    write_in_place(file, data, sync);
}

// Writes into a character device, as writing the path would; a device that would wait
// answers at once.
void write_device(const fs::path& file, std::string_view data) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail("cannot write file", file, errno);
    const Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot write file", file, errno);
    if (!S_ISCHR(st.st_mode)) {
        throw NotAFileError("cannot write file", file, std::error_code(ENXIO, std::generic_category()));
    }
    if (!write_all(fd, data)) fail("cannot write file", file, errno);
}

}  // namespace

HeldWrites::HeldWrites() {
    std::unique_lock lock(g_writes_mutex);
    ++g_writes_held;
    g_writes_changed.wait_for(lock, LONGEST_WAIT_FOR_WRITES, [] { return g_writes_running == 0; });
}

HeldWrites::~HeldWrites() {
    std::lock_guard lock(g_writes_mutex);
    --g_writes_held;
    g_writes_changed.notify_all();
}

void atomic_write(const fs::path& target, std::string_view data, bool sync, std::string_view temp_suffix) {
    const RunningWrite running;
    write_new(target, data, sync, temp_suffix);
}

fs::path resolve_links(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0;; ++hops) {
        const fs::path name = p.filename();
        std::error_code ec;
        if (name.empty() || name == "." || name == "..") {
            fs::path whole = fs::canonical(p, ec);
            return ec ? p : whole;
        }
        const fs::path folder = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
        // No such folder: whatever is done with the path fails there, as it should.
        if (ec) return p;
        p = folder / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == MAX_LINK_HOPS) fail("cannot follow links", path, ELOOP);
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) fail("cannot follow links", p, ec.value());
        p = next.is_absolute() ? next : folder / next;
    }
}

void replace_file(const fs::path& target, std::string_view data, bool sync, std::string_view temp_suffix) {
    const RunningWrite running;
    // Errors name `target`: the user chose that name, not the temporary file or a link's target.
    try {
        const fs::path file = resolve_links(target);
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            // Nothing there yet, or a folder on the way that fails the write as it should.
            write_new(file, data, sync, temp_suffix);
        } else if (S_ISDIR(st.st_mode)) {
            fail("cannot write file", target, EISDIR);
        } else if (S_ISCHR(st.st_mode)) {
            write_device(file, data);
        } else if (!S_ISREG(st.st_mode)) {
            // A pipe would wait for a reader; a socket or a block device is no file to save.
            throw NotAFileError("cannot write file", target, std::error_code(ENXIO, std::generic_category()));
        } else {
            // Writing the file needs the file's own permission, and the user set the file so.
            if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
                const int err = errno;
                if (err == EACCES || err == EPERM) {
                    throw NotWritableError("cannot write file", target, std::error_code(err, std::generic_category()));
                }
                fail("cannot write file", target, err);
            }
            write_keeping(file, data, sync, temp_suffix, st);
        }
    } catch (const NotWritableError&) {
        throw;
    } catch (const NotAFileError& e) {
        throw NotAFileError("cannot write file", target, e.code());
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot write file", target, e.code());
    }
}

namespace {

// Opens a regular file for reading as read_file judges it, and gives its size.
//
// Opened without waiting, as a pipe would otherwise block the open until a writer comes; what
// was opened is then checked, so a path swapped in between is judged as it is.
int open_regular(const fs::path& path, std::size_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A socket, or a device node with no device behind it.
        if (errno == ENXIO) {
            throw NotAFileError("not a regular file", path, std::error_code(ENXIO, std::generic_category()));
        }
        fail("cannot open file", path, errno);
    }
    Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot read file", path, errno);
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail("cannot read file", path, EISDIR);
        throw NotAFileError("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
    }
    size = static_cast<std::size_t>(st.st_size);
    guard.fd = -1;
    return fd;
}

// One read of up to `n` bytes; 0 at the end of the file.
//
// A local regular file reads the same with O_NONBLOCK set, so the flag is cleared only if a
// file system does answer "try again".
std::size_t read_some(int fd, char* buf, std::size_t n, const fs::path& path) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
        }
        fail("cannot read file", path, err);
    }
}

}  // namespace

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    std::size_t size = 0;
    const Fd file{open_regular(path, size)};
    if (size > max_bytes) throw common::ValueError("That file is too large.");
    std::string out;
    out.reserve(size);
    char buf[65536];
    while (const std::size_t n = read_some(file.fd, buf, sizeof buf, path)) {
        if (out.size() + n > max_bytes) throw common::ValueError("That file is too large.");
        out.append(buf, n);
    }
    return out;
}

std::string read_file_head(const fs::path& path, std::size_t max_bytes) {
    std::size_t size = 0;
    const Fd file{open_regular(path, size)};
    std::string out(max_bytes, '\0');
    std::size_t got = 0;
    while (got < max_bytes) {
        const std::size_t n = read_some(file.fd, out.data() + got, max_bytes - got, path);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

}  // namespace platform
