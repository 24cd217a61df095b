// The index of the copies writes in place keep: records tied to a file's identity, and the search
// for a file's copies by that identity and by its names.
#include "platform/kept_copies.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace kept {

namespace {

constexpr std::string_view RECORD_SUFFIX = ".rec";
constexpr std::string_view TOLD_SUFFIX = ".told";
// A record is a few bytes a block: far below this even for the largest export.
constexpr std::size_t MAX_RECORD_BYTES = 64u << 20;

std::mutex g_folder_mutex;
fs::path g_folder;

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
        out[i] = static_cast<char>(value);
    }
    return out;
}

std::optional<Record> read_record(const fs::path& path) {
    try {
        const common::Json j = common::parse_json(fileio::read_unmended(path, MAX_RECORD_BYTES));
        Record r;
        r.file = j.at("file").get<std::string>();
        r.copy = j.at("copy").get<std::string>();
        r.size = j.at("size").get<std::uint64_t>();
        const std::optional<std::string> blocks = unhex(j.at("blocks").get<std::string>());
        if (!blocks || blocks->size() != (r.size + BLOCK - 1) / BLOCK * DIGEST_SIZE) return std::nullopt;
        r.blocks = *blocks;
        r.born_ns = j.at("born").get<std::int64_t>();
        r.time_ns = j.at("time").get<std::int64_t>();
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

// The random letters a record's name ends with, and whether it was told; empty when `name` is no
// record's name.
std::string_view record_random(std::string_view name, bool& told) {
    told = name.ends_with(TOLD_SUFFIX);
    if (!told && !name.ends_with(RECORD_SUFFIX)) return {};
    name.remove_suffix(told ? TOLD_SUFFIX.size() : RECORD_SUFFIX.size());
    if (name.size() < tempnames::RANDOM_LENGTH + 1 || name[name.size() - tempnames::RANDOM_LENGTH - 1] != '-') return {};
    return name.substr(name.size() - tempnames::RANDOM_LENGTH);
}

// Makes `folder` with `mode` where it is missing, its missing parents first (0755), each new one
// synced into its parent; false with errno.
bool make_missing(const fs::path& folder, mode_t mode) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder && !make_missing(folder.parent_path(), 0755)) {
        return false;
    }
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    fileio::sync_folder(folder.parent_path());
    return true;
}

void remove_durably(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) fileio::sync_folder(path.parent_path());
}

}  // namespace

fs::path folder() {
    std::lock_guard lock(g_folder_mutex);
    return g_folder;
}

bool make_folder(const fs::path& own) {
    if (own.empty()) {
        errno = EACCES;
        return false;
    }
    struct stat st {};
    if (::lstat(own.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        // Made open by an earlier version: only its user may enter it.
        if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) ::chmod(own.c_str(), 0700);
        return true;
    }
    return make_missing(own, 0700);
}

std::string digest(std::string_view block) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(block.data(), block.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(md), DIGEST_SIZE);
}

std::string block_digests(std::string_view data) {
    std::string out;
    out.reserve((data.size() + BLOCK - 1) / BLOCK * DIGEST_SIZE);
    for (std::size_t at = 0; at < data.size(); at += BLOCK) out += digest(data.substr(at, BLOCK));
    return out;
}

std::int64_t birth_ns(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return -1;
    return std::int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec;
}

std::string record_name(const struct stat& st, std::string_view random) {
    return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" + std::string(random) +
           std::string(RECORD_SUFFIX);
}

bool write_record(const fs::path& own, const std::string& name, const Record& r) {
    common::Json j = common::Json::object();
    j["file"] = r.file;
    j["copy"] = r.copy;
    j["size"] = r.size;
    j["blocks"] = hex(r.blocks);
    j["born"] = r.born_ns;
    j["time"] = r.time_ns;
    const std::string text = common::dump_json(j);
    fs::path tmp;
    fileio::Fd fd(tempnames::create_temporary(own, own / name, ".part", 0600, tmp));
    if (!fd) return false;
    if (!fileio::write_all_at(fd.get(), text, 0) || ::fsync(fd.get()) != 0 || !fd.close() ||
        ::rename(tmp.c_str(), (own / name).c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    fileio::sync_folder(own);
    return true;
}

std::vector<Candidate> find(const fs::path& file, const struct stat& st, int fd) {
    std::map<std::string, Candidate> found;
    const fs::path own = folder();
    const std::string identity = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-";
    const std::int64_t born = birth_ns(fd);
    // The records in the program's folder, by their copies' random letters.
    std::map<std::string, std::pair<fs::path, bool>> records;
    if (!own.empty()) {
        tempnames::for_each_file(own, [&](int, const char* name, const struct stat&) {
            bool told = false;
            const std::string_view random = record_random(name, told);
            if (!random.empty()) records[std::string(random)] = {own / name, told};
        });
    }
    auto with_record = [&](Candidate c, const fs::path& record, bool told) {
        c.record = record;
        c.told = told;
        c.what = read_record(record);
        if (c.what) c.time_ns = c.what->time_ns;
        return c;
    };
    // By the file's identity: from any of its names.
    for (const auto& [random, rec] : records) {
        if (!rec.first.filename().string().starts_with(identity)) continue;
        Candidate c = with_record({}, rec.first, rec.second);
        // A record of another file that once had this inode.
        if (c.what && c.what->born_ns >= 0 && born >= 0 && c.what->born_ns != born) continue;
        // A record that cannot be read ties no copy: it goes once the file's lock is held.
        c.copy = c.what ? fs::path(c.what->copy) : fs::path();
        found.emplace(c.what ? c.copy.string() : rec.first.string(), std::move(c));
    }
    // By name: beside the file, and in the program's folder under its whole path.
    const std::string base = file.filename().string();
    auto by_name = [&](const fs::path& where, std::string_view checked) {
        tempnames::for_each_file(where, [&](int, const char* name, const struct stat& cst) {
            const std::string_view random = tempnames::random_of(name, base, tempnames::KEPT_SUFFIX, checked);
            if (random.empty()) return;
            const fs::path copy = where / name;
            if (found.count(copy.string())) return;
            Candidate c;
            c.copy = copy;
            c.time_ns = std::int64_t{cst.st_mtim.tv_sec} * 1000000000 + cst.st_mtim.tv_nsec;
            if (auto r = records.find(std::string(random)); r != records.end()) {
                c = with_record(std::move(c), r->second.first, r->second.second);
                // A record that names another copy is no record of this one.
                if (c.what && c.what->copy != copy.string()) c = Candidate{copy, {}, std::nullopt, false, c.time_ns};
            }
            found.emplace(copy.string(), std::move(c));
        });
    };
    if (!base.empty()) {
        by_name(file.parent_path(), {});
        if (!own.empty()) by_name(own, file.string());
    }
    std::vector<Candidate> out;
    for (auto& [path, c] : found) out.push_back(std::move(c));
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.time_ns > b.time_ns; });
    return out;
}

fileio::Fd open_left(const fs::path& copy) {
    fileio::Fd kfd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!kfd) return kfd;
    struct stat st {};
    // The lock is free once its writer has ended; a copy removed meanwhile has no name left.
    if (::flock(kfd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return {};
    if (::fstat(kfd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return {};
    fileio::blocking(kfd.get());
    return kfd;
}

void drop(const Candidate& c) {
    if (!c.copy.empty()) remove_durably(c.copy);
    if (!c.record.empty()) remove_durably(c.record);
}

void mark_told(Candidate& c) {
    if (c.record.empty() || c.told) return;
    fs::path told = c.record;
    told.replace_extension(TOLD_SUFFIX);
    if (::rename(c.record.c_str(), told.c_str()) == 0) {
        fileio::sync_folder(told.parent_path());
        c.record = told;
        c.told = true;
    }
}

}  // namespace kept

void set_kept_folder(const fs::path& folder) {
    std::lock_guard lock(kept::g_folder_mutex);
    kept::g_folder = folder;
}

}  // namespace platform
