// Whole reads of the files the program writes, bounded in size and in the wait for a writer.
#include "platform/platform.hpp"

#include <cerrno>

#include <fcntl.h>

#include "common/errors.hpp"
#include "platform/file_io.hpp"
#include "platform/journal.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::code;
using fileio::fail;

// Opened without waiting, as a pipe would block the open until a writer comes; what was opened is then checked, so a
// path swapped in between is judged as it is.
Fd open_regular(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // A socket, or a device node with no device behind it.
        if (errno == ENXIO) throw NotAFileError("not a regular file", path, code(ENXIO));
        fail("cannot open file", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read file", path, errno);
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail("cannot read file", path, EISDIR);
        throw NotAFileError("not a regular file", path, code(EINVAL));
    }
    return fd;
}

}  // namespace

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    const Fd file = open_regular(path);
    // A write in place running now ends first; one past the bound (a drive that stopped answering) is waited for no
    // more, and the file read as it is.
    lock_span(file.get(), Span::Writing, Access::Read, fileio::LOCK_WAIT);
    std::optional<std::string> out = fileio::read_all(file.get(), max_bytes);
    if (!out && errno == EFBIG) throw common::ValueError("That file is too large.");
    if (!out) fail("cannot read file", path, errno);
    return std::move(*out);
}

// Only a journal there calls for the file's lock: most reads find none. A program holding the file settles it itself.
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
    return read_file(path, max_bytes);
}

std::string read_file_head(const fs::path& path, std::size_t max_bytes) {
    const Fd file = open_regular(path);
    std::optional<std::string> out = fileio::read_all(file.get(), max_bytes, fileio::PastCap::Cut);
    if (!out) fail("cannot read file", path, errno);
    return std::move(*out);
}

}  // namespace platform
