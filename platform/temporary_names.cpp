// The names of the program's own files beside a user's file, and their clean-up.
#include "platform/temporary_names.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace platform::tempnames {

namespace {

// The alphabet of the random and check parts of a temporary file's name.
constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t CHECK_LENGTH = 6;
// What sets the program's temporary names apart: "." "~", random letters, then letters that
// depend on the whole chosen name and the random ones. No person types that by chance, so the
// cleaner can tell the program's files from the user's.
constexpr std::string_view MARK = ".~";

// The check letters of a temporary name: FNV-1a over the whole chosen name and the random part.
std::string check_letters(std::string_view base, std::string_view random) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : base) mix(static_cast<unsigned char>(c));
    mix(0);
    for (char c : random) mix(static_cast<unsigned char>(c));
    std::string out;
    for (std::size_t i = 0; i < CHECK_LENGTH; ++i) {
        out += LETTERS[h % LETTERS.size()];
        h /= LETTERS.size();
    }
    return out;
}

// The start of `base` that leaves room for the mark and `suffix` within the system's longest
// name, cut before a UTF-8 sequence rather than inside it.
std::string_view name_start(std::string_view base, std::string_view suffix) {
    const std::size_t room = NAME_MAX - MARK.size() - RANDOM_LENGTH - CHECK_LENGTH -
                             std::max(suffix.size(), KEPT_SUFFIX.size());
    if (base.size() <= room) return base;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut);
}

}  // namespace

std::string random_letters() {
    unsigned char raw[RANDOM_LENGTH];
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("no random bytes for a temporary name",
                                       std::error_code(errno, std::generic_category()));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string name;
    for (unsigned char c : raw) name += LETTERS[c % LETTERS.size()];
    return name;
}

std::string temporary_name(std::string_view base, std::string_view random, std::string_view suffix,
                           std::string_view checked) {
    std::string name(name_start(base, suffix));
    name += MARK;
    name += random;
    name += check_letters(checked.empty() ? base : checked, random);
    name += suffix;
    return name;
}

std::string_view random_of(std::string_view name, std::string_view base, std::string_view suffix,
                           std::string_view checked) {
    const std::string_view start = name_start(base, suffix);
    if (name.size() != start.size() + MARK.size() + RANDOM_LENGTH + CHECK_LENGTH + suffix.size()) return {};
    if (!name.starts_with(start) || !name.ends_with(suffix)) return {};
    name.remove_prefix(start.size());
    if (!name.starts_with(MARK)) return {};
    name.remove_prefix(MARK.size());
    const std::string_view random = name.substr(0, RANDOM_LENGTH);
    for (char c : random) {
        if (LETTERS.find(c) == std::string_view::npos) return {};
    }
    if (name.substr(RANDOM_LENGTH, CHECK_LENGTH) != check_letters(checked.empty() ? base : checked, random)) return {};
    return random;
}

void for_each_file(const fs::path& folder, const std::function<bool(const char*)>& match,
                   const std::function<void(int, const char*, const struct stat&)>& each) {
    const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (!match(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        each(dfd, entry->d_name, st);
    }
    ::closedir(dir);
}

int create_temporary(const fs::path& folder, const fs::path& target, std::string_view suffix, mode_t mode,
                     fs::path& made) {
    const std::string base = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        made = folder / temporary_name(base, random_letters(), suffix);
        const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || attempt == 99) return fd;
    }
}

void remove_stale_temporaries(const fs::path& target, std::string_view suffix) noexcept {
    remove_stale_temporaries(target, {suffix});
}

void remove_stale_temporaries(const fs::path& target, std::initializer_list<std::string_view> suffixes) noexcept {
    try {
        const std::string base = target.filename().string();
        if (base.empty()) return;
        const auto cutoff = std::chrono::system_clock::now() - STALE_TEMPORARY_AGE;
        auto ours = [&](const char* name) {
            return std::any_of(suffixes.begin(), suffixes.end(),
                               [&](std::string_view suffix) { return !random_of(name, base, suffix).empty(); });
        };
        for_each_file(target.parent_path(), ours, [&](int dfd, const char* name, const struct stat& st) {
            const auto mtime = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            // Without AT_REMOVEDIR this never removes a folder, and a link swapped in meanwhile
            // is removed itself, never what it points to.
            if (mtime < cutoff) ::unlinkat(dfd, name, 0);
        });
    } catch (...) {
    }
}

}  // namespace platform::tempnames
