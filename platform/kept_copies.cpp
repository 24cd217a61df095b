// The index of the copies writes in place keep: records tied to a file's identity, and the search
// for a file's copies by that identity and by its names.
#include "platform/kept_copies.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
        if (j.contains("unit")) r.unit = j.at("unit").get<std::size_t>();
        if (r.unit != UNIT && r.unit != BLOCK) return std::nullopt;
        const std::optional<std::string> digests = unhex(j.at("blocks").get<std::string>());
        if (!digests || digests->size() != (r.size + r.unit - 1) / r.unit * DIGEST_SIZE) return std::nullopt;
        r.digests = *digests;
        r.born_ns = j.at("born").get<std::int64_t>();
        if (j.contains("generation")) r.generation = j.at("generation").get<std::int64_t>();
        if (j.contains("old_size")) {
            r.old_size = j.at("old_size").get<std::int64_t>();
            const std::optional<std::string> old = unhex(j.at("old").get<std::string>());
            if (!old || old->size() != DIGEST_SIZE) return std::nullopt;
            r.old_digest = *old;
        }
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
        if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(own.c_str(), st.st_mode & 0700);
        return true;
    }
    return make_missing(own, 0700);
}

Digest::Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Digest::add(std::string_view bytes) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()); }

std::string Digest::done() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_DigestInit_ex(ctx, nullptr, nullptr);
    return std::string(reinterpret_cast<const char*>(md), DIGEST_SIZE);
}

std::string Digest::of(std::string_view bytes) {
    add(bytes);
    return done();
}

std::string unit_digests(std::string_view data, std::size_t unit) {
    std::string out;
    out.reserve((data.size() + unit - 1) / unit * DIGEST_SIZE);
    Digest d;
    for (std::size_t at = 0; at < data.size(); at += unit) out += d.of(data.substr(at, unit));
    return out;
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
    j["unit"] = r.unit;
    j["blocks"] = hex(r.digests);
    j["born"] = r.born_ns;
    j["generation"] = r.generation;
    j["old_size"] = r.old_size;
    j["old"] = hex(r.old_digest);
    j["time"] = r.time_ns;
    const std::string text = common::dump_json(j);
    fs::path tmp;
    fileio::Fd fd(tempnames::create_temporary(own, own / name, ".part", 0600, tmp));
    if (!fd) return false;
    // Locked while it is written: a later start removes only a record left half-written.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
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

namespace {

// Whether the copy a record names is where and as the program names copies: beside the name it
// was written through, or in the program's folder named after that whole path, with the
// record's own random letters.
bool named_as_ours(const Record& r, std::string_view random, const fs::path& own) {
    const fs::path file(r.file);
    if (!file.is_absolute() || !file.has_filename()) return false;
    const std::string base = file.filename().string();
    const fs::path beside = file.parent_path() / tempnames::temporary_name(base, random, tempnames::KEPT_SUFFIX);
    const fs::path in_own = own / tempnames::temporary_name(base, random, tempnames::KEPT_SUFFIX, r.file);
    return r.copy == beside.string() || r.copy == in_own.string();
}

// Whether a copy as the program makes it: a regular file of one name, this user's or the file's
// owner's (a copy takes the owner of the file it keeps, where it may).
bool made_as_ours(const struct stat& st, uid_t file_owner) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == file_owner);
}

// Whether the record was made for the file `st` describes, not for an earlier file that had its
// inode: the birth time, else the generation, else the name it was written through says so.
bool same_file(const Record& r, const struct stat& st, std::int64_t born, std::int64_t gen) {
    if (r.born_ns >= 0 && born >= 0) return r.born_ns == born;
    if (r.generation >= 0 && gen >= 0) return r.generation == gen;
    struct stat now {};
    return ::stat(r.file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace

Found find(const fs::path& file, const struct stat& st, int fd, const fs::path& own) {
    Found out;
    const std::string identity = std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-";
    const std::int64_t born = platform::birth_ns(fd), gen = platform::generation(fd);
    // The records in the program's folder, by their copies' random letters.
    std::map<std::string, std::pair<fs::path, bool>> records;
    if (!own.empty()) {
        tempnames::for_each_file(own, [&](int, const char* name, const struct stat&) {
            bool told = false;
            const std::string_view random = record_random(name, told);
            if (!random.empty()) records[std::string(random)] = {own / name, told};
        });
    }
    std::set<std::string> mine;
    for (const auto& [random, rec] : records) {
        if (!rec.first.filename().string().starts_with(identity)) continue;
        const std::optional<Record> r = read_record(rec.first);
        if (!r || !named_as_ours(*r, random, own)) {
            out.damaged.push_back(rec.first);
            continue;
        }
        if (!same_file(*r, st, born, gen)) continue;
        struct stat cst {};
        if (::lstat(r->copy.c_str(), &cst) == 0 ? !made_as_ours(cst, st.st_uid) : errno != ENOENT) {
            out.damaged.push_back(rec.first);
            continue;
        }
        mine.insert(random);
        out.mine.push_back(Candidate{r->copy, rec.first, *r, rec.second, r->time_ns});
    }
    // Copies by name, beside the file and in the program's folder under its path: only a way to a
    // record, never a reason to touch them.
    const std::string base = file.filename().string();
    auto by_name = [&](const fs::path& where, std::string_view checked) {
        tempnames::for_each_file(where, [&](int, const char* name, const struct stat&) {
            const std::string_view random = tempnames::random_of(name, base, tempnames::KEPT_SUFFIX, checked);
            if (!random.empty() && !mine.count(std::string(random))) out.unproven.push_back(where / name);
        });
    };
    if (!base.empty()) {
        by_name(file.parent_path(), {});
        if (!own.empty()) by_name(own, file.string());
    }
    std::sort(out.mine.begin(), out.mine.end(),
              [](const Candidate& a, const Candidate& b) { return a.time_ns > b.time_ns; });
    return out;
}

fileio::Fd open_left(const fs::path& copy, uid_t file_owner) {
    fileio::Fd kfd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!kfd) return kfd;
    struct stat st {};
    // The lock is free once its writer has ended.
    if (::flock(kfd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return {};
    if (::fstat(kfd.get(), &st) != 0) return {};
    // Removed meanwhile by another open that mended the file: nothing left to do here.
    if (st.st_nlink == 0) {
        errno = ESTALE;
        return {};
    }
    if (!made_as_ours(st, file_owner)) {
        errno = EPERM;
        return {};
    }
    fileio::blocking(kfd.get());
    return kfd;
}

bool put_back(int fd, int kfd) { return ::ftruncate(fd, 0) == 0 && fileio::copy_bytes(kfd, fd) && ::fsync(fd) == 0; }

void drop(const Candidate& c) {
    struct stat st {};
    // Never a file put in the copy's place that is not one.
    if (!c.copy.empty() && ::lstat(c.copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        remove_durably(c.copy);
    }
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

void tidy(const fs::path& own) noexcept {
    if (own.empty()) return;
    bool removed = false;
    try {
        tempnames::for_each_file(own, [&](int dfd, const char* name, const struct stat&) {
            const std::string_view n(name);
            const bool record_part = n.ends_with(".part") && n.find(std::string(RECORD_SUFFIX) + ".~") != n.npos;
            if (!record_part && !n.ends_with(tempnames::MAKING_SUFFIX)) return;
            const fileio::Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // A lock still held: its writer runs.
            if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
            if (::unlinkat(dfd, name, 0) == 0) removed = true;
        });
        if (removed) fileio::sync_folder(own);
    } catch (...) {
    }
}

}  // namespace kept

void tidy_kept(const KeptFolder& kept) noexcept { kept::tidy(kept.path); }

void make_folders(const fs::path& folder, mode_t mode) {
    if (!kept::make_missing(folder, mode)) fileio::fail("cannot make folder", folder, errno);
}

}  // namespace platform
