#pragma once
// A folder of a benchmark's own under TMPDIR (the system's temporary folder where it is unset),
// removed with all it holds when it goes: a benchmark leaves nothing behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace benchsupport {

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string at = (std::filesystem::path(tmp && *tmp ? tmp : P_tmpdir) / (name + "-XXXXXX")).string();
        if (!::mkdtemp(at.data())) {
            throw std::filesystem::filesystem_error("cannot make a folder", at,
                                                    std::error_code(errno, std::generic_category()));
        }
        path_ = at;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace benchsupport
