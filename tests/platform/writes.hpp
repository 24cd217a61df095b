#pragma once
// What the tests of file writes share: the writers, a write in place killed at one of its steps,
// and small file systems on loop devices.
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/platform.hpp"
#include "tests/support/support.hpp"

namespace writes {

// An open that tells the user what it found, as the program's opens do once their box is closed:
// the journal beside the file decided under a lock taken for it, then forgotten.
platform::Settled open_and_tell(const std::filesystem::path& path);

constexpr uid_t NOBODY = 65534;

struct Writer {
    const char* name;
    uid_t uid;
    gid_t gid;
};
inline const Writer ROOT{"root", 0, 0};
inline const Writer ORDINARY{"nobody", NOBODY, NOBODY};

// A whole file of the tests' own kind: its last 8 bytes check all before them, as a document's
// token does, so that a torn file or a mix of two files is never whole.
inline std::string check_of(std::string_view body) {
    std::uint64_t h = 1469598103934665603ull;
    for (const unsigned char ch : body) h = (h ^ ch) * 1099511628211ull;
    std::string out(8, '0');
    for (std::size_t i = 0; i < 8; ++i, h >>= 4) out[i] = "0123456789abcdef"[h & 15];
    return out;
}
inline std::string sealed(std::string body) { return body + check_of(body); }
inline bool whole_file(std::string_view bytes) {
    return bytes.size() >= 8 && bytes.substr(bytes.size() - 8) == check_of(bytes.substr(0, bytes.size() - 8));
}
// Letters that differ in every unit a write in place is judged by (and from `tag`'s), so that a
// judge comparing one unit with another's bytes is caught.
inline std::string varied(std::size_t size, unsigned tag) {
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        std::uint64_t z = i + (std::uint64_t{tag} << 40) + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        out[i] = static_cast<char>('a' + (z ^ (z >> 31)) % 26);
    }
    return out;
}

// Several blocks each, so that a write cut short in the middle leaves part of the new bytes; each
// a whole file.
inline const std::string KEPT_OLD = sealed(varied(30000, 1));
inline const std::string KEPT_NEW = sealed(varied(50000, 2));

// Writes `data` over `file` in a child of the writer's rights, killed at `step` as a power cut or a
// kill would end the program there; true when it was.
bool killed_at(const char* step, const Writer& w, const std::filesystem::path& file, const std::string& data = KEPT_NEW);

// replace_file in a child of the writer's rights; true when it wrote.
bool saved_as(const Writer& w, const std::filesystem::path& file, const std::string& data = KEPT_NEW);

// The next open of `file` (open_and_tell) in a child of the writer's rights: what it found.
platform::Settled settled_as(const Writer& w, const std::filesystem::path& file);

// That open in a child, killed at `step` of a put-back as a power cut would end it there; true when
// it was.
bool open_killed_at(const char* step, const std::filesystem::path& file);

// A small file system on a loop device, mounted in a folder of the test's while it lives: an exFAT
// stick, an exFAT stick through FUSE (exfat-fuse) that every user may write (its files all the
// super-user's, as the mounter's), ext4 with inodes too small to keep birth times, or plain ext4.
// Made anew, or from a copy of another disk's image (a whole file system copied beside its
// original), mounted in a folder of its own or in `at` (two sticks used in turn at one place).
// `why` tells what this machine lacks when it could not be made.
struct LoopDisk {
    enum class Kind { Exfat, ExfatFuse, Ext4WithoutBirthTimes, Ext4 };
    // `port`, when given, is the loop device to attach it through where that one is free (as a stick
    // put into the port another came out of), else the first free one.
    explicit LoopDisk(Kind kind, const std::filesystem::path& copy_of = {}, const std::filesystem::path& at = {},
                      const std::string& port = {});
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // The stick taken out and put back into another port: the image attached through another loop
    // device, the first unmounted and detached, the file system mounted from the second. False,
    // with `why`, where it cannot be.
    bool attach_again();
    // The stick taken out and put back into the same port: unmounted and mounted again.
    bool mount_again();
    // An ext4 disk's file at `inside` (its path from the disk's root, no blanks) given the change
    // time `seconds` since the epoch, as a file last changed then has it: unmounted, set with
    // debugfs, mounted again. False, with `why`, where it cannot be.
    bool set_change_time(const std::string& inside, long long seconds);
    // The stick taken out (unmounted), and put in again (mounted from the same device).
    bool take_out() { return unmount(); }
    bool put_in() { return mounted || (mounted = mount_loop()); }

    testsupport::TempDir dir;
    std::filesystem::path mount = dir / "disk", image = dir / "disk.img";
    std::string loop, why;
    bool mounted = false;

private:
    bool unmount();
    bool mount_loop();
    Kind kind_;
};

}  // namespace writes
