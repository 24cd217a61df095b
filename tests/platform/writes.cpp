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

LoopDisk::LoopDisk(Kind kind) {
    if (::geteuid() != 0) {
        why = "mounting a file system needs the super-user";
        return;
    }
    fs::create_directory(mount);
    const fs::path image = dir / "disk.img";
    testsupport::write_bytes(image, "");
    fs::resize_file(image, 64u << 20);
    auto run = [](const std::string& line) { return testsupport::run_command("timeout 60 " + line + " 2>&1"); };
    const std::string img = testsupport::shell_quote(image.string()), at = testsupport::shell_quote(mount.string());
    const bool exfat = kind == Kind::Exfat;
    const std::string make = exfat ? "mkfs.exfat " + img : "mkfs.ext4 -q -F -I 128 " + img;
    if (run(make).exit_code != 0) {
        why = exfat ? "no mkfs.exfat (exfatprogs) here" : "no mkfs.ext4 (e2fsprogs) here";
        return;
    }
    const testsupport::CommandResult attached = run("losetup -f --show " + img);
    if (attached.exit_code != 0) {
        why = "no loop device here: " + attached.out;
        return;
    }
    loop = attached.out.substr(0, attached.out.find('\n'));
    const testsupport::CommandResult kernel = run(std::string("mount -t ") + (exfat ? "exfat " : "ext4 ") + loop + " " + at);
    mounted = kernel.exit_code == 0 || (exfat && run("mount.exfat-fuse " + loop + " " + at).exit_code == 0);
    if (!mounted) why = std::string(exfat ? "neither the kernel's exFAT driver nor exfat-fuse" : "the kernel's ext4 driver") +
                        " mounts no loop device here: " + kernel.out;
}

LoopDisk::~LoopDisk() {
    if (mounted && testsupport::run_command("timeout 60 umount " + testsupport::shell_quote(mount.string())).exit_code != 0) {
        testsupport::run_command("umount -l " + testsupport::shell_quote(mount.string()));
    }
    if (!loop.empty()) testsupport::run_command("timeout 60 losetup -d " + loop);
}

}  // namespace writes
