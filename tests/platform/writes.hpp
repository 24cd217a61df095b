#pragma once
// What the tests of file writes share: the writers, a write in place killed at one of its steps,
// and small file systems on loop devices.
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "tests/support/support.hpp"

namespace writes {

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

// A small file system on a loop device, mounted in a folder of the test's while it lives: an exFAT
// stick, or ext4 with inodes too small to keep birth times. `why` tells what this machine lacks
// when it could not be made.
struct LoopDisk {
    enum class Kind { Exfat, Ext4WithoutBirthTimes, Ext4 };
    explicit LoopDisk(Kind kind);
    // A copy of the whole of `original`'s file system (its image as it is now), mounted beside it.
    struct TwinOf {};
    LoopDisk(TwinOf, const LoopDisk& original);
    LoopDisk(const LoopDisk&) = delete;
    // Attaches the same image through another loop device and mounts it there again, as a stick
    // put into another port; false with `why` when it cannot.
    bool reattach(std::string& why);
    ~LoopDisk();
    LoopDisk& operator=(const LoopDisk&) = delete;

    testsupport::TempDir dir;
    std::filesystem::path mount = dir / "disk";
    std::filesystem::path image = dir / "disk.img";
    std::string type, loop, why;
    bool mounted = false;

private:
    // Attaches `image` to a free loop device and mounts it; false with `why`.
    bool attach_and_mount();
};

}  // namespace writes
