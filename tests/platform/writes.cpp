#include "tests/platform/writes.hpp"

#include <cerrno>
#include <csignal>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace writes {

bool killed_at(const char* step, const Writer& w, const fs::path& file, const fs::path& kept, const std::string& data) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        static std::string chosen;
        chosen = step;
        platform::detail::set_write_step_hook([](const char* at) {
            if (chosen == at) ::raise(SIGKILL);
        });
        if (w.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(w.gid) != 0 || ::setuid(w.uid) != 0)) ::_exit(3);
        try {
            platform::replace_file(file, data, true, platform::KeptFolder(kept));
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

namespace {

testsupport::CommandResult run_bounded(const std::string& line) {
    return testsupport::run_command("timeout 60 " + line + " 2>&1");
}

// The first line a command printed.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n')); }

}  // namespace

LoopDisk::LoopDisk(Kind kind, const fs::path& copy_of) : kind_(kind) {
    if (::geteuid() != 0) {
        why = "mounting a file system needs the super-user";
        return;
    }
    fs::create_directory(mount);
    const std::string img = testsupport::shell_quote(image.string());
    const bool exfat = kind == Kind::Exfat;
    if (!copy_of.empty()) {
        fs::copy_file(copy_of, image);
    } else {
        testsupport::write_bytes(image, "");
        fs::resize_file(image, 64u << 20);
        const std::string make = exfat                                ? "mkfs.exfat " + img
                                 : kind == Kind::Ext4WithoutBirthTimes ? "mkfs.ext4 -q -F -I 128 " + img
                                                                       : "mkfs.ext4 -q -F -I 256 " + img;
        if (run_bounded(make).exit_code != 0) {
            why = exfat ? "no mkfs.exfat (exfatprogs) here" : "no mkfs.ext4 (e2fsprogs) here";
            return;
        }
    }
    const testsupport::CommandResult attached = run_bounded("losetup -f --show " + img);
    if (attached.exit_code != 0) {
        why = "no loop device here: " + attached.out;
        return;
    }
    loop = first_line(attached.out);
    mounted = mount_loop();
}

bool LoopDisk::mount_loop() {
    const bool exfat = kind_ == Kind::Exfat;
    const std::string at = testsupport::shell_quote(mount.string());
    const testsupport::CommandResult kernel = run_bounded(std::string("mount -t ") + (exfat ? "exfat " : "ext4 ") + loop + " " + at);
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
    if (!unmount()) {
        run_bounded("losetup -d " + second);
        return false;
    }
    run_bounded("losetup -d " + loop);
    loop = second;
    mounted = mount_loop();
    return mounted;
}

bool LoopDisk::mount_again() {
    if (!unmount()) return false;
    mounted = mount_loop();
    return mounted;
}

bool LoopDisk::unmount() {
    if (!mounted) return true;
    const testsupport::CommandResult out = run_bounded("umount " + testsupport::shell_quote(mount.string()));
    if (out.exit_code != 0) {
        why = "umount failed: " + out.out;
        return false;
    }
    mounted = false;
    return true;
}

LoopDisk::~LoopDisk() {
    if (mounted && testsupport::run_command("timeout 60 umount " + testsupport::shell_quote(mount.string())).exit_code != 0) {
        testsupport::run_command("umount -l " + testsupport::shell_quote(mount.string()));
    }
    if (!loop.empty()) testsupport::run_command("timeout 60 losetup -d " + loop);
}

}  // namespace writes
