/*
 * Test helpers for file writes and for small disks. Each write or open runs in a forked child that
 * first takes a given writer's user and group, and the parent reads back only the child's wait
 * status. A per-step hook lets the child raise SIGKILL at a named step of a write, so a test sees
 * the file as a sudden end would leave it. settled_as packs the open's outcome and reason into the
 * exit code and unpacks them in the parent. LoopDisk formats or copies an image, attaches it to a
 * loop device and mounts it. It can unmount, re-attach or edit an inode between mounts, and its
 * destructor unmounts and detaches.
 */
#include "tests/platform/writes.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace writes {

namespace {

// Runs `body` in a child with the writer's rights, given a minute; its wait status.
int as_writer(const Writer& w, const std::function<int()>& body) {
    // Forking keeps both the dropped rights and any SIGKILL inside the child, so the test process
    // stays root and goes on to judge the file.
    const pid_t pid = ::fork();
    // Before anything else the child arms alarm(60): SIGALRM's default action ends a hung child,
    // so waitpid below always returns. That death shows as SIGALRM, not SIGKILL.
    if (pid == 0) {
        ::alarm(60);
        // Supplementary groups are cleared, then the gid is set, then the uid, because after
        // setuid the child could no longer change its groups. Any failure exits with 3. Root (uid
        // 0) keeps its rights unchanged.
        if (w.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(w.gid) != 0 || ::setuid(w.uid) != 0)) ::_exit(3);
        // If `body` throws, the child exits with 4. The catch-all stops an exception from
        // unwinding through the forked copy of the test runner.
        int code = 4;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // waitpid is retried only while it is interrupted by a signal. When fork failed, pid is -1,
    // the loop is skipped and the caller gets -1.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 ? status : -1;
}

}  // namespace

platform::Settled open_and_tell(const fs::path& path) {
    // Links are resolved first, so the lock and the journals are sought for the real file rather
    // than for the link.
    const fs::path file = platform::resolve_links(path);
    platform::LockedFile held;
    // Deciding a journal is only done under the file's lock. If the lock is not Taken, the test
    // fails and an empty Settled comes back.
    if (platform::lock_file(file, held) != platform::Locking::Taken) {
        ADD_FAILURE() << "the open could not lock " << file;
        return {};
    }
    // The journals are settled with the `told` option while the lock is held. Each found journal
    // is then forgotten, so a later open finds none, and only the first result is returned.
    const std::vector<platform::Settled> found = platform::settle_journals(file, &held, {.told = true});
    for (const platform::Settled& s : found) platform::forget_journal(s);
    return found.empty() ? platform::Settled{} : found.front();
}

bool killed_at(const char* step, const Writer& w, const fs::path& file, const std::string& data) {
    // The hook lambda captures nothing, so it reaches the chosen step through this static. The
    // static is set before the fork, and the child inherits it.
    static std::string chosen;
    chosen = step;
    const int status = as_writer(w, [&] {
        platform::detail::set_write_step_hook([](const char* at) {
            // SIGKILL cannot be caught, so the child ends at exactly this step with no cleanup or
            // flush, much as a power cut would end it.
            if (chosen == at) ::raise(SIGKILL);
        });
        platform::replace_file(file, data, true);
        return 0;
    });
    // True only for death by SIGKILL. If the write never reached the chosen step, the child exits
    // 0 and this gives false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool open_killed_at(const char* step, const fs::path& file) {
    static std::string chosen;
    chosen = step;
    // The open runs as root, and the step hook here cuts the open's own put-back rather than a
    // write.
    const int status = as_writer(ROOT, [&] {
        platform::detail::set_write_step_hook([](const char* at) {
            if (chosen == at) ::raise(SIGKILL);
        });
        open_and_tell(file);
        return 0;
    });
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool saved_as(const Writer& w, const fs::path& file, const std::string& data) {
    const int status = as_writer(w, [&] {
        platform::replace_file(file, data, true);
        return 0;
    });
    // True only for exit code 0. A throw gives 4, and failing to drop rights gives 3.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

platform::Settled settled_as(const Writer& w, const fs::path& file) {
    const int status = as_writer(w, [&] {
        const platform::Settled s = open_and_tell(file);
        // Encoding example: outcome 2 with reason 3 gives 10 + 20 + 3 = 33. The scheme needs `why`
        // below 10 and the total within the 0 to 255 an exit code carries.
        return 10 + static_cast<int>(s.outcome) * 10 + static_cast<int>(s.why);
    });
    platform::Settled s;
    // Codes below 10 are the helper's own 3 and 4, and a signal leaves no exit code at all. Either
    // way the open gave no answer.
    if (!WIFEXITED(status) || WEXITSTATUS(status) < 10) {
        ADD_FAILURE() << "the open as " << w.name << " did not answer (wait status " << status << ")";
        return s;
    }
    // Decoding 33: (33 - 10) / 10 = 2 for the outcome and (33 - 10) % 10 = 3 for the reason.
    s.outcome = static_cast<platform::Settled::Outcome>((WEXITSTATUS(status) - 10) / 10);
    s.why = static_cast<platform::Settled::Why>((WEXITSTATUS(status) - 10) % 10);
    return s;
}

namespace {

testsupport::CommandResult run_bounded(const std::string& line) {
    // Each command is limited to 60 s by timeout, and stderr is merged into `out` so the failure
    // text can go into `why`.
    return testsupport::run_command("timeout 60 " + line + " 2>&1");
}

// The first line a command printed.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

// Unmounted here, a file system lives on in any mount namespace made while it was mounted (another
// test's sandbox), which holds a copy of the mount: what is then written to the device is lost
// under its cached blocks, and another device of the image reads what it has not yet written.
// Waits, within the bound, until no file system holds the device, which a kernel or FUSE file
// system does exclusively.
bool released(const std::string& device) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // While a mounted file system holds the device, opening it exclusively fails with EBUSY. A
        // success means nobody holds it, so the descriptor is closed at once.
        const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // Any error other than EBUSY gives up at once. EBUSY is retried every 20 ms until the 60 s
        // deadline.
        if (errno != EBUSY || std::chrono::steady_clock::now() >= until) return false;
        ::usleep(20000);
    }
}

}  // namespace

// Each failure sets `why` and returns with `mounted` still false, so a test can skip on `why`.
// Steps that pass leave their state, such as a made directory or an attached loop, for the
// destructor.
LoopDisk::LoopDisk(Kind kind, const fs::path& copy_of, const fs::path& at, const std::string& port) : kind_(kind) {
    // A given `at` replaces the default mount point inside the temporary directory, so two disks
    // can share one place in turn.
    if (!at.empty()) mount = at;
    // The check for root comes before anything is created, so a non-root run only leaves `why`
    // set.
    if (::geteuid() != 0) {
        why = "mounting a file system needs the super-user";
        return;
    }
    fs::create_directory(mount);
    const std::string img = testsupport::shell_quote(image.string());
    // Both exFAT kinds are formatted the same way and differ only in how mount_loop mounts them.
    const bool exfat = kind == Kind::Exfat || kind == Kind::ExfatFuse;
    if (kind == Kind::ExfatFuse) {
        if (!fs::exists("/dev/fuse")) {
            why = "no /dev/fuse here";
            return;
        }
        if (testsupport::run_command("command -v mount.exfat-fuse").exit_code != 0) {
            why = "no mount.exfat-fuse (exfat-fuse) here";
            return;
        }
        // Every user reaches the stick.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    if (!copy_of.empty()) {
        // A copied image is used as it is, without formatting, so it holds the same file system as
        // the original.
        fs::copy_file(copy_of, image);
    } else {
        testsupport::write_bytes(image, "");
        // 64u << 20 is 67,108,864 bytes, a 64 MiB image.
        fs::resize_file(image, 64u << 20);
        // ext4 stores birth times in the extra space of 256-byte inodes. With 128-byte inodes that
        // space does not exist, which gives the WithoutBirthTimes kind.
        const std::string make = exfat                                ? "mkfs.exfat " + img
                                 : kind == Kind::Ext4WithoutBirthTimes ? "mkfs.ext4 -q -F -I 128 " + img
                                                                       : "mkfs.ext4 -q -F -I 256 " + img;
        if (run_bounded(make).exit_code != 0) {
            why = exfat ? "no mkfs.exfat (exfatprogs) here" : "no mkfs.ext4 (e2fsprogs) here";
            return;
        }
    }
    // The requested port is used only if losetup can attach the image there. Otherwise the first
    // free device is taken.
    if (!port.empty() && run_bounded("losetup " + testsupport::shell_quote(port) + " " + img).exit_code == 0) {
        loop = port;
    } else {
        const testsupport::CommandResult attached = run_bounded("losetup -f --show " + img);
        if (attached.exit_code != 0) {
            why = "no loop device here: " + attached.out;
            return;
        }
        // `losetup --show` prints the device it chose, and its first line is the device path.
        loop = first_line(attached.out);
    }
    mounted = mount_loop();
}

bool LoopDisk::mount_loop() {
    // Only plain Exfat tries the kernel driver first. ExfatFuse always goes through FUSE, and both
    // ext4 kinds mount as ext4.
    const bool exfat = kind_ == Kind::Exfat;
    const std::string at = testsupport::shell_quote(mount.string());
    if (kind_ == Kind::ExfatFuse) {
        // Open to every user: a stick another user may write to.
        const testsupport::CommandResult fuse = run_bounded("mount.exfat-fuse -o umask=000 " + loop + " " + at);
        if (fuse.exit_code == 0) return true;
        why = "exfat-fuse mounts no loop device here: " + fuse.out;
        return false;
    }
    const testsupport::CommandResult kernel = run_bounded(std::string("mount -t ") + (exfat ? "exfat " : "ext4 ") + loop + " " + at);
    // FUSE is the fallback only for exFAT when the kernel mount fails. ext4 has no fallback.
    if (kernel.exit_code == 0 || (exfat && run_bounded("mount.exfat-fuse " + loop + " " + at).exit_code == 0)) return true;
    why = std::string(exfat ? "neither the kernel's exFAT driver nor exfat-fuse" : "the kernel's ext4 driver") +
          " mounts no loop device here: " + kernel.out;
    return false;
}

bool LoopDisk::attach_again() {
    // Attached a second time while the first still holds the image, so it is another device.
    const testsupport::CommandResult attached = run_bounded("losetup -f --show " + testsupport::shell_quote(image.string()));
    if (attached.exit_code != 0) {
        why = "no second loop device here: " + attached.out;
        return false;
    }
    const std::string second = first_line(attached.out);
    // If the first device cannot be unmounted, the second is detached again, so no extra device is
    // left over and `loop` still names the first.
    if (!unmount()) {
        run_bounded("losetup -d " + second);
        return false;
    }
    // The first device is detached only after its file system has let go of it.
    run_bounded("losetup -d " + loop);
    // What the second device read of the image before the first wrote its last blocks (the system's
    // probe of a new device does) would be mounted stale.
    run_bounded("blockdev --flushbufs " + second);
    // From here on `loop` names the second device, so later unmounts and the destructor act on it.
    loop = second;
    mounted = mount_loop();
    return mounted;
}

bool LoopDisk::mount_again() {
    // The disk is mounted again only after a full unmount, including the wait for the device's
    // release.
    if (!unmount()) return false;
    mounted = mount_loop();
    return mounted;
}

bool LoopDisk::set_change_time(const std::string& inside, long long seconds) {
    // debugfs writes the device directly, so the disk is unmounted first and no file system holds
    // the device while it writes.
    if (!unmount()) return false;
    // The ctime is given as `@seconds`, and the whole debugfs request is quoted as a single -R
    // argument.
    const testsupport::CommandResult set = run_bounded(
        "debugfs -w -R " + testsupport::shell_quote("set_inode_field " + inside + " ctime @" + std::to_string(seconds)) +
        " " + loop);
    // debugfs says what failed but exits 0 all the same.
    if (set.exit_code != 0 || set.out.find(inside + ":") != std::string::npos ||
        set.out.find("rror") != std::string::npos) {
        // Even on failure the disk is mounted again, so it stays usable, but the call still
        // returns false.
        why = "debugfs could not set the change time: " + set.out;
        mounted = mount_loop();
        return false;
    }
    mounted = mount_loop();
    return mounted;
}

bool LoopDisk::unmount() {
    // Unmounting a disk that is not mounted does nothing, so take_out can be called twice.
    if (!mounted) return true;
    const testsupport::CommandResult out = run_bounded("umount " + testsupport::shell_quote(mount.string()));
    if (out.exit_code != 0) {
        why = "umount failed: " + out.out;
        return false;
    }
    // `mounted` is cleared as soon as umount succeeds, even if the device is then not released, so
    // a later call does not run umount again.
    mounted = false;
    if (!released(loop)) {
        why = "unmounted, " + loop + " is still held by its file system after 60 s (a copy of the mount in another mount namespace?)";
        return false;
    }
    return true;
}

LoopDisk::~LoopDisk() {
    // Failures are ignored here. If a bounded umount fails, a lazy umount detaches the mount point
    // so the loop device can still be released.
    if (mounted && testsupport::run_command("timeout 60 umount " + testsupport::shell_quote(mount.string())).exit_code != 0) {
        testsupport::run_command("umount -l " + testsupport::shell_quote(mount.string()));
    }
    // The loop device is detached only if one was attached, that is, when `loop` is not empty.
    if (!loop.empty()) testsupport::run_command("timeout 60 losetup -d " + loop);
}

}  // namespace writes
