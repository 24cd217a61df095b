#pragma once
// What the tests of file writes share: the writers, a write in place killed at one of its steps,
// and small file systems on loop devices.
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "platform/platform.hpp"
#include "tests/support/support.hpp"

namespace writes {

// An open that tells the user what it found, as the program's opens do once their box is closed:
// what was left to be told is forgotten.
inline platform::KeptCopy recover_and_tell(const std::filesystem::path& path, const platform::KeptFolder& kept,
                                           platform::Told told) {
    platform::KeptCopy found = platform::recover_kept(path, kept, told);
    platform::forget_told(found);
    return found;
}

constexpr uid_t NOBODY = 65534;

struct Writer {
    const char* name;
    uid_t uid;
    gid_t gid;
};
inline const Writer ROOT{"root", 0, 0};
inline const Writer ORDINARY{"nobody", NOBODY, NOBODY};

// Several blocks each, so that a write cut short in the middle leaves part of the new bytes.
inline const std::string KEPT_OLD(30000, 'o');
inline const std::string KEPT_NEW(50000, 'n');

// Writes `data` over `file` in a child of the writer's rights, with the program's folder `kept`,
// killed at `step` as a power cut or a kill would end the program there; true when it was.
bool killed_at(const char* step, const Writer& w, const std::filesystem::path& file, const std::filesystem::path& kept,
               const std::string& data = KEPT_NEW);

// replace_file in a child of the writer's rights, with the program's folder `kept`; true when it
// wrote.
bool saved_as(const Writer& w, const std::filesystem::path& file, const std::filesystem::path& kept,
              const std::string& data = KEPT_NEW);

// recover_kept as the writer's next open of `file` would run it (telling the user), in a child of
// the writer's rights: a copy the writer kept in its own folder is its alone. What it found, where
// the copy is and the error told.
platform::KeptCopy recovered_as(const Writer& w, const std::filesystem::path& file, const std::filesystem::path& kept);

// recover_kept of `file` in a child, killed at `step` of the mending as a power cut would end it
// there; true when it was.
bool open_killed_at(const char* step, const std::filesystem::path& file, const std::filesystem::path& kept);

// A small file system on a loop device, mounted in a folder of the test's while it lives: an exFAT
// stick, an exFAT stick through FUSE (exfat-fuse) that every user may write (its files all the
// super-user's, as the mounter's), ext4 with inodes too small to keep birth times, or plain ext4.
// Made anew, or from a copy of another disk's image (a whole file system copied beside its
// original). `why` tells what this machine lacks when it could not be made.
struct LoopDisk {
    enum class Kind { Exfat, ExfatFuse, Ext4WithoutBirthTimes, Ext4 };
    explicit LoopDisk(Kind kind, const std::filesystem::path& copy_of = {});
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
