#include "platform/platform.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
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

// The alphabet and length of the random part of a temporary file's name.
constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t RANDOM_LENGTH = 8;

// Eight letters and digits from the system's random source, for names no other writer picks.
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

// Whether `name` is `base` + "." + a random part + `suffix`, as atomic_write names its files.
bool is_temporary_of(std::string_view name, std::string_view base, std::string_view suffix) {
    if (name.size() != base.size() + 1 + RANDOM_LENGTH + suffix.size()) return false;
    if (!name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(suffix)) return false;
    for (char c : name.substr(base.size() + 1, RANDOM_LENGTH)) {
        if (LETTERS.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Removes the temporary files of earlier writes of `target` that were killed part-way: regular
// files of its own name pattern, beside it, untouched for STALE_TEMPORARY_AGE. A younger one may
// belong to a write still running. Links and folders stay; nothing here is followed. Best effort:
// the write it follows has succeeded, so no failure is reported.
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

// The write of atomic_write and replace_file. With `existing` (the file that `target` names now)
// the temporary file takes that file's owner, group and permission bits before any data goes in,
// so its content never sits in a file more open than the one it replaces.
void write_replace(const fs::path& target, std::string_view data, bool sync, std::string_view temp_suffix,
                   const struct stat* existing) {
    // A temporary file of this call alone, made only if the name is free and never through a
    // link: two saves of one path must not write into each other's file, and a planted link
    // must not redirect a save. A crash leaves at most that file behind, which replaces
    // nothing, which the next save does not reuse and which a later save removes once stale.
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = target;
        tmp += "." + random_name() + std::string(temp_suffix);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existing ? 0600 : 0644);
        if (fd < 0 && (errno != EEXIST || attempt == 99)) fail("cannot create temporary file", tmp, errno);
    }
    bool ok = true;
    int err = 0;
    if (existing) {
        // Owner first: a change of owner may clear the set-id bits that the mode then restores.
        // Only the super-user may give a file away; a member of the file's group may keep that.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            if (errno != EPERM) {
                ok = false;
                err = errno;
            } else if (::fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0 && errno != EPERM) {
                ok = false;
                err = errno;
            }
        }
        if (ok && ::fchmod(fd, existing->st_mode & 07777) != 0) {
            ok = false;
            err = errno;
        }
    }
    if (ok && !write_all(fd, data)) {
        ok = false;
        err = errno;
    }
    if (ok && sync && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        fail("cannot write file", target, err);
    }
    if (sync) {
        // Make the rename itself durable.
        int dfd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    remove_stale_temporaries(target, temp_suffix);
}

}  // namespace

void atomic_write(const fs::path& target, std::string_view data, bool sync, std::string_view temp_suffix) {
    write_replace(target, data, sync, temp_suffix, nullptr);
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
    // Errors name `target`: the user chose that name, not the temporary file or a link's target.
    try {
        const fs::path file = resolve_links(target);
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // The rename needs only the folder's permission; writing the file in place would need
            // the file's own, and the user set the file so.
            if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
                const int err = errno;
                if (err == EACCES || err == EPERM) {
                    throw NotWritableError("cannot write file", target, std::error_code(err, std::generic_category()));
                }
                fail("cannot write file", target, err);
            }
            write_replace(file, data, sync, temp_suffix, &st);
        } else {
            write_replace(file, data, sync, temp_suffix, nullptr);
        }
    } catch (const NotWritableError&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot write file", target, e.code());
    }
}

namespace {

// A descriptor closed when it goes.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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
