// The records of the copies writes in place keep: written whole, read back, named for what the user
// was told of their copies, and tidied where a writer was cut short.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/json.hpp"
#include "platform/kept_copies.hpp"
#include "platform/platform.hpp"
#include "platform/read.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace kept {

namespace {

// A record's name ends as what the user was told of its copy.
constexpr std::pair<Mark, std::string_view> SUFFIXES[] = {
    {Mark::None, ".rec"}, {Mark::Said, ".said"},   {Mark::Told, ".told"},
    {Mark::Untold, ".untold"}, {Mark::Gone, ".gone"}, {Mark::Ended, ".ended"},
};
// A record is a few bytes a block: far below this even for the largest export.
constexpr std::size_t MAX_RECORD_BYTES = 64u << 20;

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

}  // namespace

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
        if (j.contains("head")) {
            const std::optional<std::string> head = unhex(j.at("head").get<std::string>());
            if (!head || head->size() > UNIT || head->size() > r.size) return std::nullopt;
            r.head = *head;
        }
        r.born_ns = j.at("born").get<std::int64_t>();
        if (j.contains("generation")) r.generation = j.at("generation").get<std::int64_t>();
        if (j.contains("old_size")) {
            r.old_size = j.at("old_size").get<std::int64_t>();
            const std::optional<std::string> old = unhex(j.at("old").get<std::string>());
            if (!old || old->size() != DIGEST_SIZE) return std::nullopt;
            r.old_digest = *old;
        }
        r.time_ns = j.at("time").get<std::int64_t>();
        if (j.contains("fs")) r.file_system = j.at("fs").get<std::string>();
        if (j.contains("dev")) r.dev = j.at("dev").get<std::int64_t>();
        if (j.contains("tail")) {
            const std::optional<std::string> tail = unhex(j.at("tail").get<std::string>());
            if (!tail || tail->size() != DIGEST_SIZE) return std::nullopt;
            r.tail = *tail;
        }
        if (j.contains("putting_back")) r.putting_back = j.at("putting_back").get<bool>();
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// A record's name taken apart: "<device>-<inode>-<random letters>.rec", or ".told", ".said",
// ".untold", ".gone" or ".ended" once marked.
std::optional<Listed> parse_record_name(std::string_view name) {
    Listed out;
    std::string_view suffix;
    for (const auto& [mark, ending] : SUFFIXES) {
        if (name.ends_with(ending)) {
            out.mark = mark;
            suffix = ending;
        }
    }
    if (suffix.empty()) return std::nullopt;
    name.remove_suffix(suffix.size());
    if (name.size() < tempnames::RANDOM_LENGTH + 1 || name[name.size() - tempnames::RANDOM_LENGTH - 1] != '-') {
        return std::nullopt;
    }
    out.random = std::string(name.substr(name.size() - tempnames::RANDOM_LENGTH));
    name.remove_suffix(tempnames::RANDOM_LENGTH + 1);
    const std::size_t dash = name.find('-');
    if (dash == name.npos) return std::nullopt;
    std::uint64_t dev = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, dev);
    if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
    out.dev = static_cast<std::int64_t>(dev);
    const auto [ino_end, ino_ec] = std::from_chars(name.data() + dash + 1, name.data() + name.size(), out.ino);
    if (ino_ec != std::errc() || ino_end != name.data() + name.size()) return std::nullopt;
    return out;
}

}  // namespace

bool remove_durably(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return errno == ENOENT;
    return fileio::sync_folder(path.parent_path());
}

namespace {

std::string_view suffix_of(Mark m) {
    for (const auto& [mark, ending] : SUFFIXES) {
        if (mark == m) return ending;
    }
    return SUFFIXES[0].second;
}

}  // namespace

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

std::string record_name(const FileIdentity& id, std::string_view random) {
    return std::to_string(id.dev) + "-" + std::to_string(id.ino) + "-" + std::string(random) +
           std::string(suffix_of(Mark::None));
}

Lasting lasting(const FileIdentity& id) {
    return id.born_ns >= 0 || id.generation >= 0 ? Lasting::Yes : Lasting::No;
}

std::vector<Listed> list_records(const fs::path& own, ino_t ino, Lasting how) {
    std::vector<Listed> out;
    if (own.empty()) return out;
    std::optional<Listed> matched;
    tempnames::for_each_file(
        own,
        [&](const char* name) {
            matched = parse_record_name(name);
            return matched && (how == Lasting::No || matched->ino == ino);
        },
        [&](int, const char* name, const struct stat&) {
            matched->path = own / name;
            out.push_back(std::move(*matched));
        });
    return out;
}

bool write_record(const fs::path& own, const std::string& name, const Record& r) {
    common::Json j = common::Json::object();
    j["file"] = r.file;
    j["copy"] = r.copy;
    j["size"] = r.size;
    j["unit"] = r.unit;
    j["blocks"] = fileio::hex(r.digests);
    if (!r.head.empty()) j["head"] = fileio::hex(r.head);
    j["born"] = r.born_ns;
    j["generation"] = r.generation;
    j["old_size"] = r.old_size;
    j["old"] = fileio::hex(r.old_digest);
    j["time"] = r.time_ns;
    j["fs"] = r.file_system;
    j["dev"] = r.dev;
    if (!r.tail.empty()) j["tail"] = fileio::hex(r.tail);
    if (r.putting_back) j["putting_back"] = true;
    const std::string text = common::dump_json(j);
    // A new record is made unnamed and named once whole, so that a power cut while it is written
    // leaves nothing behind; a record written again, or a folder that makes no unnamed files, goes
    // through a temporary name.
    if (fileio::Fd unnamed(::open(own.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); unnamed) {
        if (!fileio::write_all_at(unnamed.get(), text, 0) || ::fsync(unnamed.get()) != 0) return false;
        fileio::step("record being written");
        if (fileio::name_unnamed(unnamed.get(), own / name)) return fileio::sync_folder(own);
        if (errno != EEXIST) return false;
    }
    fs::path tmp;
    fileio::Fd fd(tempnames::create_temporary(own, own / name, ".part", 0600, tmp));
    if (!fd) return false;
    // Locked from its making (create_temporary) until it has its name: a later start removes only a
    // record left half-written.
    const bool written = fileio::write_all_at(fd.get(), text, 0) && ::fsync(fd.get()) == 0;
    if (written) fileio::step("record being written");
    if (!written || ::rename(tmp.c_str(), (own / name).c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    if (!fd.close()) {
        const int err = errno;
        ::unlink((own / name).c_str());
        errno = err;
        return false;
    }
    // Written but maybe not lasting: the caller knows what such a record is worth.
    return fileio::sync_folder(own);
}

namespace {

// The copies whose told mark the program's folder refused in this run: their user was told of them
// all the same, so nothing of this run removes them.
std::mutex g_unmarked_mutex;
std::set<std::string>& unmarked() {
    static std::set<std::string> letters;
    return letters;
}

}  // namespace

bool told_unmarked(const Candidate& c) {
    std::lock_guard lock(g_unmarked_mutex);
    return unmarked().count(c.random) > 0;
}

void forget(const fs::path& record) noexcept {
    try {
        // A copy still there (the user's, or one that could not be removed) keeps its record.
        const std::optional<Record> r = read_record(record);
        struct stat st {};
        if (r && ::lstat(r->copy.c_str(), &st) == 0) {
            fs::path ended = record;
            ended.replace_extension(suffix_of(Mark::Ended));
            if (::rename(record.c_str(), ended.c_str()) == 0) fileio::sync_folder(ended.parent_path());
            return;
        }
    } catch (...) {
    }
    remove_durably(record);
}

bool rewrite(const Candidate& c, const Record& what) {
    if (c.record.empty()) {
        errno = ENOENT;
        return false;
    }
    return write_record(c.record.parent_path(), c.record.filename().string(), what);
}

bool mark(Candidate& c, Mark how) {
    if (c.record.empty()) return false;
    if (c.mark == how) return true;
    // A told record's copy is the user's: it is never removed, only its record ends.
    if (c.mark == Mark::Told && how != Mark::Ended) return how == Mark::Said;
    fs::path marked = c.record;
    marked.replace_extension(suffix_of(how));
    bool lasts = ::rename(c.record.c_str(), marked.c_str()) == 0;
    if (lasts) {
        c.record = marked;
        c.mark = how;
        lasts = fileio::sync_folder(marked.parent_path());
    }
    if (!lasts && how == Mark::Told) {
        std::lock_guard lock(g_unmarked_mutex);
        unmarked().insert(c.random);
    }
    return lasts;
}

namespace {

// Whether `name` is one the program gives its own files with `suffix`: the start of a name, the
// mark, random letters and the letters that check them against that start.
bool made_by_us(std::string_view name, std::string_view suffix, std::string_view& base) {
    const std::size_t mark = name.rfind(".~");
    if (mark == name.npos || !name.ends_with(suffix)) return false;
    base = name.substr(0, mark);
    return !tempnames::random_of(name, base, suffix).empty();
}

bool left_by_a_writer(std::string_view name) {
    std::string_view base;
    if (made_by_us(name, ".part", base)) {
        // A record being written, or written again under its mark.
        return parse_record_name(base).has_value();
    }
    return made_by_us(name, tempnames::MAKING_SUFFIX, base);
}

// An ended record names a copy the user keeps: it goes once that copy is proven gone, its name
// naming nothing in a folder that is there, on the disk the record names (not another stick at
// that place, nor one taken out).
bool copy_proven_gone(const Listed& l, const fs::path& own) {
    const std::optional<Record> r = read_record(l.path);
    if (!r) return false;
    const fs::path copy(r->copy);
    struct stat st {}, folder {};
    if (::lstat(copy.c_str(), &st) == 0 || errno != ENOENT) return false;
    if (::stat(copy.parent_path().c_str(), &folder) != 0) return false;
    if (copy.parent_path() == own) return true;
    const dev_t then = static_cast<dev_t>(r->dev >= 0 ? r->dev : l.dev);
    return folder.st_dev == then;
}

}  // namespace

void forget_ended(const std::vector<Listed>& listed, const fs::path& own) noexcept {
    bool removed = false;
    try {
        for (const Listed& l : listed) {
            if (l.mark == Mark::Ended && copy_proven_gone(l, own) && ::unlink(l.path.c_str()) == 0) removed = true;
        }
    } catch (...) {
    }
    if (removed) fileio::sync_folder(own);
}

void tidy(const fs::path& own) noexcept {
    if (own.empty()) return;
    bool removed = false;
    try {
        // As the temporaries beside a file: another instance may be making one now, and locks it
        // only once it is made.
        const auto cutoff = std::chrono::system_clock::now() - STALE_TEMPORARY_AGE;
        tempnames::for_each_file(
            own, [](const char* name) { return left_by_a_writer(name); },
            [&](int dfd, const char* name, const struct stat&) {
                if (tempnames::remove_if_left(dfd, name, cutoff)) removed = true;
            });
        if (removed) fileio::sync_folder(own);
        forget_ended(list_records(own, 0, Lasting::No), own);
    } catch (...) {
    }
}

}  // namespace kept

void tidy_kept(const KeptFolder& kept) noexcept { kept::tidy(kept.path); }

}  // namespace platform
