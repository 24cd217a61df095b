#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "platform/detail.hpp"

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

// A new name of the program's own for a temporary file of `base` (a file name, no folder). The
// check letters are taken over `checked` (by default `base`): a copy kept away from its file
// names the file's whole path there, so that copies of files of one name in two folders differ.
std::string temporary_name(std::string_view base, std::string_view suffix, std::string_view checked = {}) {
    const std::string random = random_name();
    std::string name(name_start(base, suffix));
    name += MARK;
    name += random;
    name += check_letters(checked.empty() ? base : checked, random);
    name += suffix;
    return name;
}

// Whether `name` is one that temporary_name gives for `base`, `suffix` and `checked`.
bool is_temporary_of(std::string_view name, std::string_view base, std::string_view suffix,
                     std::string_view checked = {}) {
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
    return name.substr(RANDOM_LENGTH, CHECK_LENGTH) == check_letters(checked.empty() ? base : checked, random);
}

// Calls `each(dfd, name, st)` for every regular file in `folder` (open as `dfd`) that
// temporary_name gives for `base`, `suffix` and `checked`. Nothing is followed.
template <class Each>
void for_each_temporary(const fs::path& folder, std::string_view base, std::string_view suffix,
                        std::string_view checked, Each each) {
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temporary_of(entry->d_name, base, suffix, checked)) continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        each(dfd, entry->d_name, st);
    }
    ::closedir(dir);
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
        const auto cutoff = std::chrono::system_clock::now() - STALE_TEMPORARY_AGE;
        for_each_temporary(target.parent_path(), base, suffix, {}, [&](int dfd, const char* name, const struct stat& st) {
            const auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // Without AT_REMOVEDIR this never removes a folder, and a link swapped in meanwhile
            // is removed itself, never what it points to.
            if (mtime < cutoff) ::unlinkat(dfd, name, 0);
        });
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
int g_in_place_running = 0;

std::atomic<void (*)(const char*)> g_step_hook{nullptr};
std::mutex g_kept_mutex;
fs::path g_kept_folder;

// One write of this process, counted while it runs. While writes are held none starts: the
// process is ending, and a write begun now would be cut short. The part of a write that goes in
// place is counted apart (within its write), since the end waits for it without a bound: cut
// short, it would leave the file torn.
class RunningWrite {
public:
    enum Part { WHOLE, IN_PLACE };
    explicit RunningWrite(Part part = WHOLE) : count_(part == IN_PLACE ? g_in_place_running : g_writes_running) {
        std::unique_lock lock(g_writes_mutex);
        if (part == WHOLE) g_writes_changed.wait(lock, [] { return g_writes_held == 0; });
        ++count_;
    }
    ~RunningWrite() {
        std::lock_guard lock(g_writes_mutex);
        --count_;
        g_writes_changed.notify_all();
    }
    RunningWrite(const RunningWrite&) = delete;
    RunningWrite& operator=(const RunningWrite&) = delete;

private:
    int& count_;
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
                     fs::path& made, std::string_view checked = {}) {
    const std::string base = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        made = folder / temporary_name(base, suffix, checked);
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
        bool set = ::acl_set_fd(fd, acl) == 0;
        // A file system without access lists (a FAT-family stick) reports one made from the mode,
        // then refuses to set it: a list that says no more than the mode is carried by the mode.
        if (!set && no_support(errno)) set = ::acl_equiv_mode(acl, nullptr) == 0;
        ::acl_free(acl);
        if (!set) return false;
    }
    return k.xattrs.empty() || ::attr_copy_file(old.c_str(), tmp.c_str(), nullptr, nullptr) == 0;
}

// Tells the test hook, if one is set, that a write in place has reached `step`.
void step(const char* name) {
    if (const auto hook = g_step_hook.load()) hook(name);
}

// The folder of the program's own for copies of files whose folder refuses a new file; empty
// when none is set.
fs::path kept_folder() {
    std::lock_guard lock(g_kept_mutex);
    return g_kept_folder;
}

// Makes the program's folder for kept copies (only its user may enter it); -1 with errno when
// there is none.
int open_kept_folder(fs::path& folder) {
    folder = kept_folder();
    if (folder.empty()) {
        errno = EACCES;
        return -1;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        errno = ec.value();
        return -1;
    }
    ::chmod(folder.c_str(), 0700);
    return 0;
}

// Takes a lock on a whole open file, waiting for it, or only trying when `wait` is false. A file
// system without such locks (some network and stick drivers) answers as if it were taken: the
// writes of this program go on there as they did without them.
bool lock_file(int fd, int how, bool wait = true) {
    for (;;) {
        if (::flock(fd, how | (wait ? 0 : LOCK_NB)) == 0) return true;
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
}

// Gives a copy of a file's old bytes no more readers than the file has: its owner and group where
// they may be set, its permission bits where the owner and group are the file's, else the owner's
// alone. A file with an access list that says more than its bits gets a copy for the owner alone.
void restrict_copy(int kfd, int fd, const struct stat& st) {
    if (::fchown(kfd, st.st_uid, st.st_gid) != 0) (void)::fchown(kfd, static_cast<uid_t>(-1), st.st_gid);
    struct stat kst {};
    if (::fstat(kfd, &kst) != 0) return;
    bool plain = true;
    if (acl_t acl = ::acl_get_fd(fd)) {
        plain = ::acl_equiv_mode(acl, nullptr) == 0;
        ::acl_free(acl);
    }
    mode_t mode = S_IRUSR | S_IWUSR;
    if (plain && kst.st_gid == st.st_gid) {
        mode |= st.st_mode & (S_IRGRP | S_IWGRP);
        // Others only where the copy is the file's owner's as well.
        if (kst.st_uid == st.st_uid) mode |= st.st_mode & (S_IROTH | S_IWOTH);
    }
    ::fchmod(kfd, mode);
}

// Makes the copy of the file `fd`'s old bytes that a write in place keeps until its new bytes
// are safe: beside the file, else in the program's own folder (named there after the file's whole
// path), created, locked (a copy whose lock is free belongs to no write running), filled, synced
// and its folder synced. -1 with errno when neither folder takes it.
int make_copy(const fs::path& file, int fd, const struct stat& st, fs::path& kept) {
    fs::path folder = file.parent_path();
    int kfd = create_temporary(folder, file, KEPT_SUFFIX, 0600, kept);
    if (kfd < 0 && (errno == EACCES || errno == EPERM)) {
        if (open_kept_folder(folder) != 0) return -1;
        kfd = create_temporary(folder, file, KEPT_SUFFIX, 0600, kept, file.string());
    }
    if (kfd < 0) return -1;
    auto give_up = [&] {
        const int err = errno;
        ::unlink(kept.c_str());
        ::close(kfd);
        errno = err;
        return -1;
    };
    if (!lock_file(kfd, LOCK_EX)) return give_up();
    restrict_copy(kfd, fd, st);
    if (!copy_bytes(fd, kfd)) return give_up();
    step("copy made");
    if (::fsync(kfd) != 0) return give_up();
    sync_folder(folder);
    step("copy synced");
    return kfd;
}

// Removes a copy whose bytes are no longer needed, durably.
void remove_copy(const fs::path& kept) {
    ::unlink(kept.c_str());
    sync_folder(kept.parent_path());
}

// Puts the bytes of the copy `kfd` back into the file `fd` and makes them safe; false with
// errno when the file refused them (the copy then stays).
bool put_back(int fd, int kfd) {
    return ::ftruncate(fd, 0) == 0 && copy_bytes(kfd, fd) && ::fsync(fd) == 0;
}

// Writes a regular file that is there in place, under a lock so that two such writes never
// interleave: its old bytes copied aside first and made safe (make_copy), then the file emptied,
// written and synced, and only then the copy removed. On a failure the old bytes are put back and
// the copy removed; a copy that could not be put back stays, as the only whole one. A write cut
// short by the process's end leaves the copy where recover_kept finds it. The file stays the same
// file, so its owner, group, mode, access list, attributes and other names stay as they were.
void write_in_place(const fs::path& file, std::string_view data) {
    const RunningWrite in_place(RunningWrite::IN_PLACE);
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
    if (!lock_file(fd, LOCK_EX)) fail("cannot write file", file, errno);

    fs::path kept;
    const int kfd = make_copy(file, fd, st, kept);
    if (kfd < 0) fail("cannot write file", file, errno);
    const Fd kept_guard{kfd};
    const std::size_t half = data.size() / 2;
    bool written = ::ftruncate(fd, 0) == 0;
    if (written) step("file emptied");
    written = written && write_all_at(fd, data.substr(0, half), 0);
    if (written) step("file half written");
    written = written && write_all_at(fd, data.substr(half), static_cast<off_t>(half)) && ::fsync(fd) == 0;
    if (!written) {
        const int err = errno;
        if (put_back(fd, kfd)) remove_copy(kept);
        fail("cannot write file", file, err);
    }
    step("file written");
    remove_copy(kept);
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
    write_in_place(file, data);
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

// A copy kept by a write in place of a file, as found by name.
struct FoundCopy {
    fs::path path;
    std::int64_t mtime_ns = 0;
};

// The copies kept by writes in place of `file` (its real path) that still lie where they were
// made: beside it, and in the program's own folder. Newest first. Only regular files are listed.
std::vector<FoundCopy> find_copies(const fs::path& file) {
    std::vector<FoundCopy> found;
    const std::string base = file.filename().string();
    if (base.empty()) return found;
    auto look = [&](const fs::path& folder, std::string_view checked) {
        for_each_temporary(folder, base, KEPT_SUFFIX, checked, [&](int, const char* name, const struct stat& st) {
            found.push_back({folder / name, std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec});
        });
    };
    look(file.parent_path(), {});
    if (const fs::path own = kept_folder(); !own.empty()) look(own, file.string());
    std::sort(found.begin(), found.end(), [](const FoundCopy& a, const FoundCopy& b) { return a.mtime_ns > b.mtime_ns; });
    return found;
}

// Opens a copy that no write running holds (its writer ended, whole or cut short); -1 otherwise.
int open_left_copy(const fs::path& copy) {
    const int kfd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (kfd < 0) return -1;
    struct stat st {};
    // The lock is free once its writer has ended; a copy removed meanwhile has no name left.
    if (!lock_file(kfd, LOCK_EX, false) || ::fstat(kfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) {
        ::close(kfd);
        return -1;
    }
    return kfd;
}

// Removes the copies that earlier writes of `file` left, once its new bytes are safe. Waits for a
// write in place of the file running now; a copy of a write still running elsewhere stays.
void remove_left_copies(const fs::path& file) noexcept {
    try {
        std::vector<FoundCopy> copies = find_copies(file);
        if (copies.empty()) return;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        const Fd guard{fd};
        if (!lock_file(fd, LOCK_EX)) return;
        for (const FoundCopy& c : find_copies(file)) {
            const int kfd = open_left_copy(c.path);
            if (kfd < 0) continue;
            remove_copy(c.path);
            ::close(kfd);
        }
    } catch (...) {
    }
}

// Reads the whole of an open file, at most `max_bytes`; nothing when it cannot be read or is larger.
std::optional<std::string> read_open(int fd, std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

HeldWrites::HeldWrites() {
    std::unique_lock lock(g_writes_mutex);
    ++g_writes_held;
    g_writes_changed.wait_for(lock, LONGEST_WAIT_FOR_WRITES, [] { return g_writes_running == 0; });
    // A file half written in place is worse than a late end: those are waited for to the end.
    g_writes_changed.wait(lock, [] { return g_in_place_running == 0; });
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
        int found = ::lstat(file.c_str(), &st);
        // A file just replaced by another writer's rename can be seen with no name left; the path
        // names the new one by then. Never a reason to write in place.
        for (int again = 0; found == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && again < 100; ++again) {
            found = ::lstat(file.c_str(), &st);
        }
        if (found == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) st.st_nlink = 1;
        if (found != 0) {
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
        if (!S_ISCHR(st.st_mode)) remove_left_copies(file);
    } catch (const NotWritableError&) {
        throw;
    } catch (const NotAFileError& e) {
        throw NotAFileError("cannot write file", target, e.code());
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot write file", target, e.code());
    }
}

void set_kept_folder(const fs::path& folder) {
    std::lock_guard lock(g_kept_mutex);
    g_kept_folder = folder;
}

KeptCopy recover_kept(const fs::path& path, const std::function<bool(std::string_view)>& reads_whole,
                      std::size_t max_bytes) {
    KeptCopy outcome;
    fs::path file;
    try {
        file = resolve_links(path);
    } catch (const fs::filesystem_error&) {
        return outcome;
    }
    if (find_copies(file).empty()) return outcome;
    const RunningWrite running;
    const RunningWrite in_place(RunningWrite::IN_PLACE);
    bool writable = true;
    int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        writable = false;
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return outcome;
    const Fd guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return outcome;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A write in place running now ends first, and takes its copy with it.
    if (!lock_file(fd, LOCK_EX)) return outcome;
    auto whole = [&](int from) {
        const std::optional<std::string> bytes = read_open(from, max_bytes);
        try {
            return bytes && reads_whole(*bytes);
        } catch (...) {
            return false;
        }
    };
    bool file_whole = whole(fd);
    std::vector<fs::path> broken;
    for (const FoundCopy& c : find_copies(file)) {
        const int kfd = open_left_copy(c.path);
        if (kfd < 0) continue;
        const Fd kept_guard{kfd};
        if (file_whole) {
            remove_copy(c.path);
            if (outcome.found == KeptCopy::Found::Nothing) outcome.found = KeptCopy::Found::Stale;
        } else if (!whole(kfd)) {
            broken.push_back(c.path);
        } else if (writable && put_back(fd, kfd)) {
            remove_copy(c.path);
            file_whole = true;
            outcome.found = KeptCopy::Found::PutBack;
            outcome.copy = c.path;
        } else if (outcome.found != KeptCopy::Found::Kept) {
            outcome.found = KeptCopy::Found::Kept;
            outcome.copy = c.path;
        }
    }
    if (file_whole) {
        // Copies of later writes cut short that hold no whole file: the file now does.
        for (const fs::path& b : broken) remove_copy(b);
    } else if (outcome.found == KeptCopy::Found::Nothing && !broken.empty()) {
        outcome.found = KeptCopy::Found::Kept;
        outcome.copy = broken.front();
    }
    return outcome;
}

namespace detail {

void set_write_step_hook(void (*hook)(const char* step)) { g_step_hook = hook; }

}  // namespace detail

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
    // A write in place of the file running now ends before it is read.
    lock_file(file.fd, LOCK_SH);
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
