// The journal of a save in place, and the decision at the next open or save from its own header
// and the file's bytes. Nothing is decided from clocks, process ids or records kept elsewhere.
#include "platform/journal.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::fail;
using fileio::step;

constexpr std::string_view COPY_MARK = " (before a save cut short";
constexpr std::string_view MAGIC = "KALVORO-JOURNAL 1\n";
constexpr std::string_view SUFFIX = ".journal";
// What a file and its journal may hold: far more than any class.
constexpr std::size_t FILE_CAP = std::size_t{256} << 20;
// Units of a file that a cut write leaves each as new bytes, old bytes or zeros.
constexpr std::size_t UNIT = 512;
constexpr std::size_t DIGEST = 32;

std::string sha256(std::string_view a, std::string_view b = {}) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), n);
}

struct Journal {
    std::string old_bytes;
    std::string new_bytes;
};

std::string encode(const struct stat& st, std::string_view old_bytes, std::string_view new_bytes) {
    common::Json head = common::Json::object();
    head["dev"] = static_cast<unsigned long long>(st.st_dev);
    head["ino"] = static_cast<unsigned long long>(st.st_ino);
    head["old_length"] = old_bytes.size();
    head["old_sha256"] = fileio::hex(sha256(old_bytes));
    head["new_length"] = new_bytes.size();
    head["new_sha256"] = fileio::hex(sha256(new_bytes));
    std::string out(MAGIC);
    out += common::dump_json(head, common::compact_form());
    out += '\n';
    out.append(old_bytes);
    out.append(new_bytes);
    out += sha256(out);
    return out;
}

enum class Read { Whole, NotWhole, NotOurs };

// A journal is whole only where its length, its digests and its sum all agree: anything less was
// cut while it was written, before the file was touched.
Read decode(std::string_view bytes, Journal& out) {
    const std::string_view head = bytes.substr(0, MAGIC.size());
    if (head != MAGIC.substr(0, head.size())) return Read::NotOurs;
    if (bytes.size() < MAGIC.size() + DIGEST) return Read::NotWhole;
    const std::string_view body = bytes.substr(0, bytes.size() - DIGEST);
    if (sha256(body) != bytes.substr(body.size())) return Read::NotWhole;
    const std::size_t eol = body.find('\n', MAGIC.size());
    if (eol == std::string_view::npos) return Read::NotWhole;
    try {
        const common::Json h = common::parse_json(body.substr(MAGIC.size(), eol - MAGIC.size()));
        const std::size_t old_n = h.at("old_length").get<std::size_t>();
        const std::size_t new_n = h.at("new_length").get<std::size_t>();
        const std::string_view data = body.substr(eol + 1);
        if (data.size() != old_n + new_n) return Read::NotWhole;
        out.old_bytes.assign(data.substr(0, old_n));
        out.new_bytes.assign(data.substr(old_n));
        if (fileio::hex(sha256(out.old_bytes)) != h.at("old_sha256").get<std::string>() ||
            fileio::hex(sha256(out.new_bytes)) != h.at("new_sha256").get<std::string>()) {
            return Read::NotWhole;
        }
    } catch (const std::exception&) {
        return Read::NotWhole;
    }
    return Read::Whole;
}

bool zeros(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

// Whether the file holds only what a cut write of this journal (or a cut put-back of it) leaves:
// each unit the new bytes, the old ones or zeros, and no longer than the longer of the two. A unit
// is judged apart on each side of either length, where a put-back leaves old bytes before the
// tail of the new ones.
bool as_a_cut_leaves(std::string_view file, const Journal& j) {
    if (file.size() > std::max(j.old_bytes.size(), j.new_bytes.size())) return false;
    auto known = [&](std::size_t at, std::string_view part) {
        auto is = [&](const std::string& bytes) {
            return at < bytes.size() && std::string_view(bytes).substr(at, part.size()) == part;
        };
        return is(j.new_bytes) || is(j.old_bytes) || zeros(part);
    };
    for (std::size_t at = 0; at < file.size(); at += UNIT) {
        const std::size_t end = std::min(at + UNIT, file.size());
        std::size_t from = at;
        for (const std::size_t cut : {std::min(j.old_bytes.size(), j.new_bytes.size()),
                                      std::max(j.old_bytes.size(), j.new_bytes.size()), end}) {
            if (cut <= from || cut > end) continue;
            if (!known(from, file.substr(from, cut - from))) return false;
            from = cut;
        }
    }
    return true;
}

bool remove_journal(const fs::path& journal) {
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return false;
    fileio::sync_folder(journal.parent_path());
    return true;
}

// The old bytes over the file, the length cut last, synced: each step leaves units a later
// put-back takes for a cut write's again. False with errno.
bool put_back(int fd, const std::string& old_bytes) {
    step("rollback begun");
    if (!fileio::write_all_at(fd, old_bytes, 0)) return false;
    step("old bytes written back");
    if (::ftruncate(fd, static_cast<off_t>(old_bytes.size())) != 0 || ::fsync(fd) != 0) return false;
    step("file put back");
    return true;
}

// The file as it was before the cut save, as a file of its own beside it: "<stem> (before a save
// cut short)<ext>", numbered where that name is another file's. One that holds these bytes already
// is the same copy, so an outcome told again gives no second one.
fs::path give_copy(const fs::path& file, const std::string& bytes, const struct stat& st) {
    const fs::path folder = file.parent_path();
    const std::string stem = file.stem().string();
    const std::string ext = file.extension().string();
    for (int n = 1; n < 100; ++n) {
        const fs::path name =
            folder / (stem + std::string(COPY_MARK) + (n == 1 ? std::string() : " " + std::to_string(n)) + ")" + ext);
        const Fd there(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (there) {
            const std::optional<std::string> held = fileio::read_all(there.get(), bytes.size() + 1);
            if (held && *held == bytes) return name;
            continue;
        }
        if (errno != ENOENT) continue;
        try {
            const Fd made = create_whole(name, bytes, /*lock=*/false, ".part");
            // Readable by whoever may read the file it was kept of.
            ::fchmod(made.get(), st.st_mode & 0666);
            return name;
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() != EEXIST) throw fs::filesystem_error("cannot keep the file as it was", name, e.code());
        }
    }
    fail("cannot keep the file as it was", file, EEXIST);
}

}  // namespace

fs::path journal_path(const fs::path& file) {
    fs::path j = file;
    j += SUFFIX;
    return j;
}

std::optional<fs::path> file_of_copy(const fs::path& copy) {
    const std::string stem = copy.stem().string();
    const std::size_t at = stem.rfind(COPY_MARK);
    if (at == std::string::npos || at == 0 || stem.back() != ')') return std::nullopt;
    const std::string_view number = std::string_view(stem).substr(at + COPY_MARK.size(), stem.size() - 1 - at - COPY_MARK.size());
    if (!number.empty() && (number.front() != ' ' || number.size() < 2 ||
                            number.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
        return std::nullopt;
    }
    return copy.parent_path() / (stem.substr(0, at) + copy.extension().string());
}

Settled settle_journal(const fs::path& file, HeldFile& held, bool told) {
    Settled s;
    s.file = file;
    s.journal = journal_path(file);
    using Outcome = Settled::Outcome;
    const Fd jfd(::open(s.journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!jfd) {
        // Nothing there, or something at the name that is no journal of this program's.
        // A name too long for the folder holds no journal: no save in place could make one there.
        if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != ENAMETOOLONG) {
            s.outcome = Outcome::Unreadable;
            s.error = errno;
        }
        return s;
    }
    struct stat jst {};
    if (::fstat(jfd.get(), &jst) != 0 || !S_ISREG(jst.st_mode)) return s;
    const std::optional<std::string> bytes = fileio::read_all(jfd.get(), 2 * FILE_CAP + 4096);
    if (!bytes) {
        s.outcome = Outcome::Unreadable;
        s.error = errno;
        return s;
    }
    Journal j;
    switch (decode(*bytes, j)) {
        case Read::NotOurs:
            return s;
        case Read::NotWhole:
            s.outcome = Outcome::NotWhole;
            remove_journal(s.journal);
            return s;
        case Read::Whole:
            break;
    }
    const std::optional<std::string> now = fileio::read_all(held.fd.get(), FILE_CAP);
    struct stat st {};
    if (!now || ::fstat(held.fd.get(), &st) != 0) {
        s.outcome = Outcome::NotPutBack;
        s.error = errno;
        return s;
    }
    if (*now == j.new_bytes) {
        s.outcome = Outcome::Ended;
    } else if (*now == j.old_bytes) {
        s.outcome = Outcome::NotFinished;
    } else if (as_a_cut_leaves(*now, j)) {
        if (!held.writable) {
            s.outcome = Outcome::NotPutBack;
            s.error = EACCES;
            return s;
        }
        if (!put_back(held.fd.get(), j.old_bytes)) {
            s.outcome = Outcome::NotPutBack;
            s.error = errno;
            return s;
        }
        s.outcome = Outcome::PutBack;
    } else if (j.old_bytes.empty()) {
        // Nothing was there before that save: nothing to give back.
        s.outcome = Outcome::Ended;
    } else {
        s.outcome = Outcome::Other;
        try {
            s.copy = give_copy(file, j.old_bytes, st);
        } catch (const fs::filesystem_error& e) {
            // The journal keeps them until a copy can be given.
            s.error = e.code().value();
            return s;
        }
    }
    if (!told || s.outcome == Outcome::Ended) remove_journal(s.journal);
    return s;
}

void forget_journal(const Settled& s) noexcept {
    using Outcome = Settled::Outcome;
    if (s.outcome == Outcome::NotFinished || s.outcome == Outcome::PutBack ||
        (s.outcome == Outcome::Other && !s.copy.empty())) {
        remove_journal(s.journal);
        step("journal removed");
    }
}

void journal::write_in_place(const fs::path& file, int fd, std::string_view data) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot write file", file, errno);
    // Readers of this process and of earlier versions wait on this while the bytes change; another
    // program that keeps it refuses the write, within bounds.
    if (!fileio::lock_file(fd, LOCK_EX)) fail("cannot write file", file, errno);
    const std::optional<std::string> old_bytes = fileio::read_all(fd, FILE_CAP);
    if (!old_bytes) fail("cannot write file", file, errno);
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{fd};
    const fs::path jpath = journal_path(file);
    {
        Fd jfd(::open(jpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!jfd) fail("cannot write file", jpath, errno);
        // Read alike by every account that may read the file: any of them may have to decide it.
        ::fchmod(jfd.get(), st.st_mode & 0666);
        const std::string journal = encode(st, *old_bytes, data);
        int err = 0;
        if (!fileio::write_all_at(jfd.get(), journal, 0)) err = errno;
        if (err == 0) step("journal written");
        if (err == 0 && ::fsync(jfd.get()) != 0) err = errno;
        if (!jfd.close() && err == 0) err = errno;
        if (err == 0 && !fileio::sync_folder(jpath.parent_path())) err = errno;
        if (err != 0) {
            remove_journal(jpath);
            fail("cannot write file", file, err);
        }
        step("journal synced");
    }
    int err = 0;
    if (::ftruncate(fd, 0) != 0) err = errno;
    if (err == 0) step("file emptied");
    const std::string_view first = data.substr(0, data.size() / 2);
    if (err == 0 && !fileio::write_all_at(fd, first, 0)) err = errno;
    if (err == 0) step("file half written");
    if (err == 0 && !fileio::write_all_at(fd, data.substr(first.size()), static_cast<off_t>(first.size()))) err = errno;
    if (err == 0) step("file written");
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) {
        // The old bytes go back now; where they cannot, the journal stays for the next open.
        if (put_back(fd, *old_bytes)) remove_journal(jpath);
        fail("cannot write file", file, err);
    }
    // The save's commit: the new bytes are synced, so the journal goes.
    remove_journal(jpath);
    step("journal removed");
}

}  // namespace platform
