// What makes an open file that file and no other: its file system, inode, and birth time or
// generation, all read from the one descriptor.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

namespace platform {

namespace {

#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    __u8 len;
    __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

// The id statfs gives, where the file system derives it from what it carries rather than from
// the device it is attached through (some take the device number, some leave it zero).
std::string carried_fsid(const struct statfs& sf, dev_t dev) {
    std::uint32_t v[2];
    static_assert(sizeof v == sizeof sf.f_fsid);
    std::memcpy(v, &sf.f_fsid, sizeof v);
    const std::uint64_t both = (std::uint64_t{v[1]} << 32) | v[0];
    const std::uint64_t swapped = (std::uint64_t{v[0]} << 32) | v[1];
    const std::uint64_t encoded = (minor(dev) & 0xffu) | (std::uint64_t{major(dev)} << 8) |
                                  (std::uint64_t{minor(dev) & ~0xffu} << 12);
    const std::uint64_t kernel = (std::uint64_t{major(dev)} << 20) | minor(dev);
    for (std::uint64_t d : {std::uint64_t{dev}, encoded, kernel}) {
        if (both == d || swapped == d) return {};
    }
    if (both == 0) return {};
    return "fsid:" + fileio::hex(std::string_view(reinterpret_cast<const char*>(v), sizeof v));
}

std::string file_system_of(int fd, dev_t dev) {
    struct fsuuid2 u {};
    u.len = sizeof u.uuid;
    if (::ioctl(fd, FS_IOC_GETFSUUID, &u) == 0 && u.len > 0 && u.len <= sizeof u.uuid) {
        bool zero = true;
        for (unsigned i = 0; i < u.len; ++i) zero = zero && u.uuid[i] == 0;
        if (!zero) return "uuid:" + fileio::hex(std::string_view(reinterpret_cast<const char*>(u.uuid), u.len));
    }
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return {};
    return carried_fsid(sf, dev);
}

// The mount point of the file system attached through `dev` now, or "" where none is.
std::string mounted_at(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (!(fields >> id >> parent >> devno >> root >> point) || devno != wanted) continue;
        // Spaces and the like come escaped as three octal digits.
        std::string out;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                out += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
                i += 3;
            } else {
                out += point[i];
            }
        }
        return out;
    }
    return {};
}

}  // namespace

std::int64_t birth_ns(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return -1;
    return std::int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec;
}

std::int64_t generation(int fd) {
    // The request names a long; most file systems write an int into its start. Room for either,
    // starting at zero.
    long gen = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &gen) != 0) return -1;
    return static_cast<std::int64_t>(static_cast<unsigned int>(gen));
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.file_system = file_system_of(fd, st.st_dev);
    id.born_ns = birth_ns(fd);
    id.generation = generation(fd);
    return id;
}

OpenedFile open_with_identity(const std::filesystem::path& file) {
    OpenedFile o;
    o.fd = Fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!o.fd || ::fstat(o.fd.get(), &o.st) != 0 || !S_ISREG(o.st.st_mode)) return {};
    const std::optional<FileIdentity> id = identity_of(o.fd.get());
    if (!id) return {};
    o.id = *id;
    return o;
}

bool same_file_system(const std::string& then_fs, dev_t then_dev, const std::string& now_fs, dev_t now_dev) {
    // A record or lock from before file systems were named by what they carry has its device only.
    if (then_fs.empty() || now_fs.empty()) return then_dev == now_dev;
    if (then_fs != now_fs) return false;
    if (then_dev == now_dev) return true;
    // Attached through another device now: the same one, unless a file system carrying the same
    // id is still attached through the old device (a copy of it mounted beside it).
    const std::string point = mounted_at(then_dev);
    if (point.empty()) return true;
    const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool still = ::fstat(fd, &st) == 0 && st.st_dev == then_dev && file_system_of(fd, st.st_dev) == then_fs;
    ::close(fd);
    return !still;
}

}  // namespace platform
