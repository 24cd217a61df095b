#include "platform/temporary_names.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace platform::tempnames {

std::string_view fitting(std::string_view base, std::size_t rest) {
    std::size_t cut = NAME_MAX > rest ? NAME_MAX - rest : 0;
    if (base.size() <= cut) return base;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    return base.substr(0, cut);
}

namespace {

constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t CHECK_LENGTH = 6;
// What sets the program's temporary names apart, with the random and check letters after it: no person types that by
// chance, so the cleaner can tell the program's files from the user's.
constexpr std::string_view MARK = ".~";

// The check letters of a temporary name: FNV-1a over the start of the name it keeps and the random part.
std::string check_letters(std::string_view base, std::string_view random) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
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

// The start of `base` that leaves room for the rest of a temporary's name.
std::string_view name_start(std::string_view base, std::string_view suffix) {
    return fitting(base, MARK.size() + RANDOM_LENGTH + CHECK_LENGTH + suffix.size());
}

// The program's own temporaries: a save's, a journal's and a lock file's.
constexpr std::string_view KINDS[] = {".part", ".journal~", ".lock~"};
constexpr std::string_view LOCK = ".lock", JOURNAL = ".journal";

// The folders this run has cleaned up. A save's cost must not grow with its folder, and what a killed program leaves is
// mostly an earlier run's: a folder is looked in once a run, at the first save into it, for every file of it at once.
struct Tidied {
    std::mutex mutex;
    std::set<std::string> folders;
    std::atomic<std::size_t> reads{0};
};

Tidied& tidied() { return fileio::never_destroyed<Tidied>(); }

// Whether `folder` is not yet cleaned up this run for a writer of `suffix`; claimed now. Known by its identity, so that
// another folder made at that path since is looked in too.
bool claim(const fs::path& folder, std::string_view suffix) {
    struct stat st {};
    if (::stat(fileio::or_current(folder), &st) != 0) return false;
    const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::string(suffix);
    Tidied& t = tidied();
    const std::lock_guard<std::mutex> lock(t.mutex);
    return t.folders.insert(key).second;
}

// The start of the name `name`, a temporary with `suffix`, was made for; empty where it has not that form.
std::string_view start_of(std::string_view name, std::string_view suffix) {
    const std::size_t tail = MARK.size() + RANDOM_LENGTH + CHECK_LENGTH + suffix.size();
    if (name.size() <= tail || !name.ends_with(suffix)) return {};
    if (name.substr(name.size() - tail, MARK.size()) != MARK) return {};
    return name.substr(0, name.size() - tail);
}

// Whether temporary_name gave `name` with `suffix`: its letters check against the start it keeps.
bool ours(const std::string& name, std::string_view suffix) {
    const std::string_view base = start_of(name, suffix);
    if (base.empty()) return false;
    const std::string_view rest = std::string_view(name).substr(base.size() + MARK.size());
    const std::string_view random = rest.substr(0, RANDOM_LENGTH), check = rest.substr(RANDOM_LENGTH, CHECK_LENGTH);
    if (random.find_first_not_of(LETTERS) != std::string_view::npos) return false;
    return check_letters(base, random) == check;
}

// Removes the regular file `name` of the folder `dfd` that no one locks (a running writer holds its temporary's and its
// lock file's) where `gone` judges it, under a lock of this call's so that no one takes it meanwhile.
template <class Gone>
void remove_if_left(int dfd, const char* name, Gone gone) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    Fd fd(::openat(dfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) fd = Fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (!fd || ::fstat(fd.get(), &now) != 0 || FileIdentity::of(now) != FileIdentity::of(st)) return;
    if (locked_elsewhere(fd.get())) return;
    // Where the file system carries no locks, its age and record alone judge.
    if (!lock_span(fd.get(), Span::Taking, Access::Write) && !fileio::no_locks(errno) && errno != EBADF) return;
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || FileIdentity::of(st) != FileIdentity::of(now)) return;
    // Without AT_REMOVEDIR this never removes a folder.
    if (gone(fd.get(), now)) ::unlinkat(dfd, name, 0);
}

}  // namespace

std::string random_letters() {
    unsigned char raw[RANDOM_LENGTH];
    const bool random = RAND_bytes(raw, sizeof raw) == 1;
    if (!random) throw fs::filesystem_error("no random bytes for a temporary name", fileio::code(EIO));
    std::string name;
    for (unsigned char c : raw) name += LETTERS[c % LETTERS.size()];
    return name;
}

std::string temporary_name(std::string_view base, std::string_view random, std::string_view suffix) {
    const std::string_view start = name_start(base, suffix);
    return std::string(start).append(MARK).append(random).append(check_letters(start, random)).append(suffix);
}

int create_temporary(const fs::path& folder, const fs::path& target, std::string_view suffix, mode_t mode,
                     fs::path& made) {
    const std::string base = target.filename().string();
    for (int attempt = 0;; ++attempt) {
        made = folder / temporary_name(base, random_letters(), suffix);
        const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) lock_span(fd, Span::Holder, Access::Write);
        if (fd >= 0 || errno != EEXIST || attempt == 99) return fd;
    }
}

// One read of the folder: names are matched before anything is looked up, so its other files cost nothing more.
std::vector<Settled> remove_stale_temporaries(const fs::path& target, std::string_view suffix) noexcept {
    std::vector<Settled> found;
    try {
        const fs::path folder = target.parent_path();
        if (target.filename().empty() || !claim(folder, suffix)) return found;
        platform::fileio::FolderNames here(folder);
        if (!here) return found;
        const int dfd = here.fd();
        ++tidied().reads;
        std::vector<std::string> left;
        here.walk([&](const dirent& entry) {
            const std::string_view name = entry.d_name;
            if (entry.d_type != DT_REG && entry.d_type != DT_UNKNOWN) return true;
            const auto of_form = [&](std::string_view kind) { return !start_of(name, kind).empty(); };
            if (name.ends_with(LOCK) || name.ends_with(JOURNAL) || of_form(suffix) ||
                std::ranges::any_of(KINDS, of_form)) {
                left.emplace_back(name);
            }
            return true;
        });
        const auto cutoff = (std::chrono::system_clock::now() - STALE_TEMPORARY_AGE).time_since_epoch();
        for (const std::string& name : left) {
            const auto of_kind = [&](std::string_view kind) { return ours(name, kind); };
            if (name.ends_with(JOURNAL)) {
                // A journal only where its name holds no file (the target's writer decides its own).
                const std::string beside = name.substr(0, name.size() - JOURNAL.size());
                if (beside == target.filename() || FileIdentity::of_name(folder / beside)) continue;
                try {
                    std::ranges::copy_if(settle_journals(folder / beside, nullptr, {.told = true}),
                                         std::back_inserter(found), [](const Settled& s) { return !s.copy.empty(); });
                } catch (const std::exception&) {
                }
            } else if (name.ends_with(LOCK)) {
                remove_if_left(dfd, name.c_str(), [](int fd, const struct stat&) { return stale_lock_file(fd); });
            } else if (of_kind(suffix) || std::ranges::any_of(KINDS, of_kind)) {
                remove_if_left(dfd, name.c_str(), [&](int, const struct stat& now) {
                    const timespec& m = now.st_mtim;
                    return std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec) < cutoff;
                });
            }
        }
    } catch (...) {
    }
    return found;
}

std::size_t detail::folder_reads() { return tidied().reads; }

void detail::forget_tidied_folders() {
    Tidied& t = tidied();
    const std::lock_guard<std::mutex> lock(t.mutex);
    t.folders.clear();
}

}  // namespace platform::tempnames
