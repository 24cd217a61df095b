// What this account heard of saves cut short that it could neither end nor mark: a few lines in its own settings
// folder, each the identity of one journal, so that it is not told the same again.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "logic/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace logic {

namespace {

// The newest kept: journals heard of long ago are ended by their owners.
constexpr std::size_t HEARD_KEPT = 256;

// Whether this account owns `p` (not following a link): what another account wrote there is not believed.
bool own(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text;
    // A record another account could have made (its folder or itself not this account's) says nothing was heard.
    if (!own(file.parent_path()) || !own(file)) return lines;
    try {
        text = platform::read_file(file, 65536);
    } catch (const std::exception&) {
        return lines;  // none yet, or unreadable: nothing heard
    }
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

platform::HeardMemory detail::heard_in(const fs::path& file) {
    static std::mutex mutex;
    platform::HeardMemory memory;
    memory.remembered = [file](const std::string& key) {
        const std::lock_guard<std::mutex> guard(mutex);
        const std::vector<std::string> lines = lines_of(file);
        return std::find(lines.begin(), lines.end(), key) != lines.end();
    };
    memory.remember = [file](const std::string& key) {
        const std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> lines = lines_of(file);
        lines.push_back(key);
        std::string text;
        for (std::size_t i = lines.size() > HEARD_KEPT ? lines.size() - HEARD_KEPT : 0; i < lines.size(); ++i) {
            text += lines[i] + "\n";
        }
        try {
            platform::atomic_write(file, text, true);
        } catch (const std::exception&) {
            // Unrecorded, it is told again at the next open.
        }
    };
    return memory;
}

}  // namespace logic
