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

testsupport::CommandResult run(const std::string& line) { return testsupport::run_command("timeout 60 " + line + " 2>&1"); }

}  // namespace

LoopDisk::LoopDisk(Kind kind) {
    if (::geteuid() != 0) {
        why = "mounting a file system needs the super-user";
        return;
    }
    fs::create_directory(mount);
    testsupport::write_bytes(image, "");
    fs::resize_file(image, 64u << 20);
    const std::string img = testsupport::shell_quote(image.string());
    const bool exfat = kind == Kind::Exfat;
    type = exfat ? "exfat" : "ext4";
    const std::string make = exfat ? "mkfs.exfat " + img
                                   : std::string("mkfs.ext4 -q -F ") + (kind == Kind::Ext4 ? "" : "-I 128 ") + img;
    if (run(make).exit_code != 0) {
        why = exfat ? "no mkfs.exfat (exfatprogs) here" : "no mkfs.ext4 (e2fsprogs) here";
        return;
    }
    attach_and_mount();
}

LoopDisk::LoopDisk(TwinOf, const LoopDisk& original) : type(original.type) {
    if (!original.mounted) {
        why = "no original";
        return;
    }
    fs::create_directory(mount);
    ::sync();
    fs::copy_file(original.image, image);
    attach_and_mount();
}

bool LoopDisk::attach_and_mount() {
    const std::string img = testsupport::shell_quote(image.string()), at = testsupport::shell_quote(mount.string());
    const testsupport::CommandResult attached = run("losetup -f --show " + img);
    if (attached.exit_code != 0) {
        why = "no loop device here: " + attached.out;
        return false;
    }
    loop = attached.out.substr(0, attached.out.find('\n'));
    const bool exfat = type == "exfat";
    const testsupport::CommandResult kernel = run("mount -t " + type + " " + loop + " " + at);
    mounted = kernel.exit_code == 0 || (exfat && run("mount.exfat-fuse " + loop + " " + at).exit_code == 0);
    if (!mounted) why = std::string(exfat ? "neither the kernel's exFAT driver nor exfat-fuse" : "the kernel's ext4 driver") +
                        " mounts no loop device here: " + kernel.out;
    return mounted;
}

bool LoopDisk::reattach(std::string& out_why) {
    const std::string at = testsupport::shell_quote(mount.string());
    // The second device is taken while the first still holds its number, so the two differ.
    const testsupport::CommandResult second = run("losetup -f --show " + testsupport::shell_quote(image.string()));
    if (second.exit_code != 0) {
        out_why = "no second loop device: " + second.out;
        return false;
    }
    const std::string next = second.out.substr(0, second.out.find('\n'));
    const testsupport::CommandResult off = run("umount " + at);
    run("losetup -d " + loop);
    loop = next;
    mounted = false;
    if (off.exit_code != 0) {
        out_why = "umount failed: " + off.out;
        return false;
    }
    const testsupport::CommandResult on = run("mount -t " + type + " " + loop + " " + at);
    mounted = on.exit_code == 0;
    if (!mounted) out_why = "mount through " + loop + " failed: " + on.out;
    return mounted;
}

LoopDisk::~LoopDisk() {
    if (mounted && testsupport::run_command("timeout 60 umount " + testsupport::shell_quote(mount.string())).exit_code != 0) {
        testsupport::run_command("umount -l " + testsupport::shell_quote(mount.string()));
    }
    if (!loop.empty()) testsupport::run_command("timeout 60 losetup -d " + loop);
}

}  // namespace writes
