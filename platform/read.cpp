// Whole reads of the files the program writes, bounded in size and in the wait for a writer.
#include "platform/read.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "platform/file_io.hpp"
#include "platform/journal.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::fail;
using fileio::Fd;

// Opens a regular file for reading as read_file judges it, and gives its size.
//
// Opened without waiting, as a pipe would otherwise block the open until a writer comes; what
// was opened is then checked, so a path swapped in between is judged as it is.
Fd open_regular(const fs::path& path, std::size_t& size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A socket, or a device node with no device behind it.
        if (errno == ENXIO) {
            throw NotAFileError("not a regular file", path, std::error_code(ENXIO, std::generic_category()));
        }
        fail("cannot open file", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read file", path, errno);
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail("cannot read file", path, EISDIR);
        throw NotAFileError("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
    }
    size = static_cast<std::size_t>(st.st_size);
    return fd;
}

// One read of up to `n` bytes; 0 at the end of the file.
//
// A local regular file reads the same with O_NONBLOCK set, so the flag is cleared only if a
// file system does answer "try again".
std::size_t read_some(int fd, char* buf, std::size_t n, const fs::path& path) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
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

std::string read_file(const fs::path& path, std::size_t max_bytes) { return fileio::read_unmended(path, max_bytes); }

// A journal a cut save left beside the file is settled before anything reads it, where no other
// program holds the file (one that does settles it itself). Only a journal there calls for the
// file's lock: most reads find none.
std::string read_mended_untold(const fs::path& path, std::size_t max_bytes) {
    try {
        const fs::path file = resolve_links(path);
        struct stat st {};
        if (::lstat(journal_path(file).c_str(), &st) == 0) {
            // No put-back while the process ends: the next start makes it.
            const fileio::RunningWrite running(fileio::RunningWrite::UnlessStopped{});
            LockedFile locked;
            if (running.started() && lock_file(file, locked) == Locking::Taken) settle_journals(file, &locked, {});
        }
    } catch (const fs::filesystem_error&) {
        // The read says what is wrong with the path.
    }
    return fileio::read_unmended(path, max_bytes);
}

std::string fileio::read_unmended(const fs::path& path, std::size_t max_bytes) {
    std::size_t size = 0;
    const Fd file = open_regular(path, size);
    // A write in place of the file running now ends before it is read; one that takes longer than
    // the bound (a drive that stopped answering) is waited for no more, and the file read as it is.
    lock_span(file.get(), Span::Writing, false, fileio::LOCK_WAIT);
    if (size > max_bytes) throw common::ValueError("That file is too large.");
    std::string out;
    out.reserve(size);
    char buf[65536];
    while (const std::size_t n = read_some(file.get(), buf, sizeof buf, path)) {
        if (out.size() + n > max_bytes) throw common::ValueError("That file is too large.");
        out.append(buf, n);
    }
    return out;
}

std::string read_file_head(const fs::path& path, std::size_t max_bytes) {
    std::size_t size = 0;
    const Fd file = open_regular(path, size);
    std::string out(max_bytes, '\0');
    std::size_t got = 0;
    while (got < max_bytes) {
        const std::size_t n = read_some(file.get(), out.data() + got, max_bytes - got, path);
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

}  // namespace platform
