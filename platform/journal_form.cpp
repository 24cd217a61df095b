// The journal of a save in place: its form, read and written, its rights, and the write in place under it.
#include "platform/journal_form.hpp"

#include <algorithm>
#include <cerrno>

#include <acl/libacl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/json.hpp"
#include "platform/file_io.hpp"
#include "platform/rights.hpp"

namespace fs = std::filesystem;

namespace platform {

using namespace journal;
using fileio::fail;
using fileio::step;
using Outcome = Settled::Outcome;
using Why = Settled::Why;
using detail::Bytes;

// How the reasons of copies a journal carries are written in its header.
NLOHMANN_JSON_SERIALIZE_ENUM(Why, {{Why::None, nullptr}, {Why::WrittenSince, "written since"},
                                   {Why::NotShown, "not shown"}, {Why::Gone, "gone"}, {Why::Damaged, "damaged"}})

namespace {

// The form written, whose sum covers the header (whose digests cover the bytes); "1" sums it all.
constexpr std::string_view MAGIC = "KALVORO-JOURNAL 2\n", SUM_OF_ALL = "KALVORO-JOURNAL 1\n";
constexpr std::size_t DIGEST = 32;

std::string sha256(std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string sha256_hex(std::string_view s) {
    const std::string d = sha256(s);
    return fmt::format("{:02x}", fmt::join(std::span(reinterpret_cast<const unsigned char*>(d.data()), d.size()), ""));
}

bool begins_as_one(std::string_view bytes) { return bytes.starts_with(MAGIC) || bytes.starts_with(SUM_OF_ALL); }

bool plain_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool hex_digest(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The header line at the start of `bytes` into `j`: false where it is not of the program's form (every length a whole
// number within FILE_CAP, never a float or a negative one cast; digests hex). `plain`: false for a name of elsewhere.
bool read_header(std::string_view bytes, Journal& j, const fs::path& folder, bool& plain) {
    const std::size_t eol = bytes.substr(0, MAGIC.size() + HEAD_CAP).find('\n', MAGIC.size());
    if (!begins_as_one(bytes) || eol == std::string_view::npos) return false;
    try {
        const common::Json h = common::parse_json(bytes.substr(MAGIC.size(), eol - MAGIC.size()));
        const auto count = [&](const char* key, std::uint64_t most = ~std::uint64_t{0}) {
            const common::Json& v = h.at(key);
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > most) throw std::out_of_range(key);
            return v.get<std::uint64_t>();
        };
        j.old_length = count("old_length", FILE_CAP);
        j.new_length = count("new_length", FILE_CAP);
        j.old_sha = h.at("old_sha256").get<std::string>();
        j.new_sha = h.at("new_sha256").get<std::string>();
        if (!hex_digest(j.old_sha) || !hex_digest(j.new_sha)) return false;
        if (h.contains("dev") || h.contains("ino")) {
            j.id = FileIdentity{static_cast<dev_t>(count("dev")), static_cast<ino_t>(count("ino"))};
        }
        if (h.contains("birth")) j.lasting.birth = h["birth"].get<std::string>();
        if (h.contains("generation")) j.lasting.generation = count("generation");
        const common::Json told = h.value("told", common::Json::array());
        if (!told.is_array()) return false;
        // A copy it carries that names no plain file of its folder makes it no journal of the program's: never told.
        for (const common::Json& c : told) {
            const auto name = [&](const char* key) {
                const common::Json v = c.is_object() ? c.value(key, common::Json()) : common::Json();
                return v.is_string() && plain_name(v.get_ref<const std::string&>()) ? v.get<std::string>() : std::string();
            };
            const std::string through = name("through"), copy = name("copy");
            plain = plain && !through.empty() && !copy.empty();
            if (through.empty() || copy.empty()) continue;
            Settled& given = j.carried.emplace_back();
            given.outcome = Outcome::CopyGiven, given.why = c.value("why", Why::None), given.earlier = true;
            given.through = folder / through, given.copy = folder / copy;
        }
    } catch (const std::exception&) {
        return false;
    }
    j.at = eol + 1;
    return true;
}

}  // namespace

namespace journal {

std::size_t to_read(std::string_view head, std::uint64_t size) {
    Journal j;
    bool plain = true;
    if (!read_header(head, j, {}, plain)) return static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), size));
    const std::uint64_t whole = j.at + j.old_length + j.new_length + DIGEST;  // each part bounded: no overflow
    return static_cast<std::size_t>(size == whole ? whole : std::min<std::uint64_t>(size, j.at + j.old_length));
}

// A journal is named only once whole, so anything less is damage, or no journal of this program's; but a disk that
// keeps the name and loses what was written after it (a stick pulled) leaves the start of one, which holds nothing.
Form decode(std::string_view bytes, std::uint64_t size, Journal& j, const fs::path& folder) {
    const bool all = bytes.size() == size;
    const auto starts_one = [&](std::string_view magic) { return bytes.size() < magic.size() && magic.starts_with(bytes); };
    if (all && (starts_one(MAGIC) || starts_one(SUM_OF_ALL))) return Form::Unfinished;
    if (!begins_as_one(bytes)) return Form::NotOurs;
    if (all && bytes.size() <= MAGIC.size() + HEAD_CAP && bytes.find('\n', MAGIC.size()) == std::string_view::npos) {
        return Form::Unfinished;
    }
    bool plain = true;
    if (!read_header(bytes, j, folder, plain)) return Form::Damaged;
    const std::uint64_t old_end = j.at + j.old_length, whole = old_end + j.new_length + DIGEST;
    if (old_end <= bytes.size() && sha256_hex(bytes.substr(j.at, j.old_length)) == j.old_sha) {
        j.old_bytes = bytes.substr(j.at, j.old_length);
        j.old_whole = true;
    }
    if (!j.old_whole || !plain || size != whole || bytes.size() != whole) return Form::Damaged;
    const std::string_view body = bytes.substr(0, bytes.size() - DIGEST);
    const std::string_view summed = bytes.starts_with(SUM_OF_ALL) ? body : body.substr(0, j.at);
    const std::string_view fresh = body.substr(old_end);
    if (sha256(summed) != bytes.substr(body.size()) || sha256_hex(fresh) != j.new_sha) return Form::Damaged;
    j.new_bytes = fresh;
    return Form::Whole;
}

}  // namespace journal

namespace {

bool zeros(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

// Each unit the new bytes, the old ones or zeros, and no longer than the longer of the two. A unit is judged apart on
// each side of either length, where a put-back leaves old bytes before the tail of the new ones.
bool as_a_cut_leaves(std::string_view file, const Journal& j) {
    const std::size_t shorter = std::min(j.old_bytes.size(), j.new_bytes.size());
    const std::size_t longer = std::max(j.old_bytes.size(), j.new_bytes.size());
    if (file.size() > longer) return false;
    auto known = [&](std::size_t at, std::string_view part) {
        auto is = [&](std::string_view bytes) { return at < bytes.size() && bytes.substr(at, part.size()) == part; };
        return is(j.new_bytes) || is(j.old_bytes) || zeros(part);
    };
    for (std::size_t at = 0; at < file.size(); at += UNIT) {
        const std::size_t end = std::min(at + UNIT, file.size());
        std::size_t from = at;
        for (const std::size_t cut : {shorter, longer, end}) {
            if (cut <= from || cut > end) continue;
            if (!known(from, file.substr(from, cut - from))) return false;
            from = cut;
        }
    }
    return true;
}

// Gives the new file `to` the rights of the file `from` (`st`), letting in no one that one does not: its owner and
// group where they may be set, else the file's owner read and write by a named entry, its group what it had by another
// (nothing too, so that its members are not let in as others), and this file's own group nothing (a group of the
// maker's that the file lets write where it can); its access list, always set, so that a folder's default list lets no
// one more in, under the file's own mask where it has one; where no list can be set, its mode, with the group and
// others no more than both had where the group could not be given. Never execute.
void carry_rights(int to, int from, const struct stat& st) {
    const bool owner = ::fchown(to, st.st_uid, st.st_gid) == 0;
    const bool group = owner || ::fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
    acl_t acl = ::acl_get_fd(from);
    // The group's own rights: its access list's entry where it has one, else its mode's bits.
    mode_t group_bits = (st.st_mode >> 3) & 06;
    bool masked = false, maker_group = false;
    acl_entry_t e = nullptr;
    for (int at = ACL_FIRST_ENTRY; acl && ::acl_get_entry(acl, at, &e) == 1; at = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t p = nullptr;
        if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &p) != 0) continue;
        ::acl_delete_perm(p, ACL_EXECUTE);
        masked = masked || tag == ACL_MASK;
        const mode_t bits = (::acl_get_perm(p, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(p, ACL_WRITE) == 1 ? 2 : 0);
        if (tag == ACL_GROUP_OBJ) group_bits = bits;
        // Where the file's group cannot be given: the entry below lets its members in, and this one's group is one of
        // the maker's that the file lets write (its members let in by their own entry), which shows it is the maker's.
        if (tag == ACL_GROUP_OBJ && !group) ::acl_clear_perms(p);
        void* q = tag == ACL_GROUP && !group && !maker_group && (bits & 2) ? ::acl_get_qualifier(e) : nullptr;
        if (q) maker_group = ::fchown(to, static_cast<uid_t>(-1), *static_cast<gid_t*>(q)) == 0;
        if (q) ::acl_free(q);
    }
    // Where the group cannot be given and no list names it (none can be set: a user namespace, a disk without lists),
    // its members are others here, and the maker's group's members may be anyone: neither gets more than both had.
    mode_t mode = st.st_mode & 0666;
    const mode_t both = group_bits & mode & 06;
    ::fchmod(to, group ? mode : (mode & 0600) | (both << 3) | both);
    if (!acl) return;
    // An entry for `who` of `kind`, the list's own where it has one (a list names an account or group once).
    auto add = [&](acl_tag_t kind, id_t who, mode_t bits) {
        acl_entry_t n = nullptr;
        acl_permset_t p = nullptr;
        for (int at = ACL_FIRST_ENTRY; !n && ::acl_get_entry(acl, at, &e) == 1; at = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            void* q = ::acl_get_tag_type(e, &tag) == 0 && tag == kind ? ::acl_get_qualifier(e) : nullptr;
            if (q && *static_cast<id_t*>(q) == who) n = e;
            if (q) ::acl_free(q);
        }
        if (!n && (::acl_create_entry(&acl, &n) != 0 || ::acl_set_tag_type(n, kind) != 0 ||
                   ::acl_set_qualifier(n, &who) != 0)) return;
        if (::acl_get_permset(n, &p) != 0) return;
        ::acl_clear_perms(p);
        if (bits & 4) ::acl_add_perm(p, ACL_READ);
        if (bits & 2) ::acl_add_perm(p, ACL_WRITE);
    };
    // A list that says no more than the mode is set as it is, so that it needs no mask.
    const bool minimal = owner && group && ::acl_equiv_mode(acl, nullptr) == 0;
    if (!group) add(ACL_GROUP, st.st_gid, group_bits);
    if (!owner) add(ACL_USER, st.st_uid, 06);
    if (minimal || masked || ::acl_calc_mask(&acl) == 0) ::acl_set_fd(to, acl);
    ::acl_free(acl);
}

// The journal made whole and named (over the earlier journal at its name whose copies it carries, or only where the
// name is free), never written into a file found at its name. A journal this account may not remove stays for its
// owner; an empty file this account may remove goes; anything else (a file not of this program's, or of an account
// that may not change `fd`) stops the save.
Fd make_journal(const fs::path& file, const fs::path& jpath, std::span<const std::string_view> parts, int fd,
                const struct stat& st, NewFile::Naming naming) {
    using JWhy = JournalError::Why;
    const NewFile how{.naming = naming, .lock = true, .mode = 0600, .temp_suffix = ".journal~",
                      .step = "journal whole", .named_step = "journal written", .fit = fit_rights_of(fd, st)};
    for (int attempt = 0;; ++attempt) {
        int err = 0;
        try {
            return make_whole(jpath, parts, how);
        } catch (const fs::filesystem_error& e) {
            err = e.code().value();
        }
        struct stat there {};
        const bool seen = ::lstat(jpath.c_str(), &there) == 0;
        if (naming == NewFile::Naming::Over && (err == EPERM || err == EACCES) && seen) {
            throw JournalError(JWhy::Stays, file, jpath, err, there.st_uid);
        }
        if (err != EEXIST) fail("cannot write file", file, err);
        if (!seen && attempt < 3) continue;
        const bool maker_may_write = there.st_uid == ::geteuid() || maker_may(there, fd, st, Access::Write);
        if (S_ISREG(there.st_mode) && maker_may_write && journal_beside(file)) {
            throw JournalError(JWhy::Stays, file, jpath, EEXIST, there.st_uid);
        }
        if (S_ISREG(there.st_mode) && there.st_size == 0 && attempt < 3 && ::unlink(jpath.c_str()) == 0) continue;
        throw JournalError(JWhy::InTheWay, file, jpath, EEXIST, seen ? there.st_uid : 0);
    }
}

}  // namespace

namespace journal {

Fd open_here(const fs::path& p) {
    return Fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::optional<timespec> birth_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
    return timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

Lasting lasting_of(int fd) {
    Lasting l;
    if (const std::optional<timespec> b = birth_of(fd)) l.birth = fmt::format("{}.{}", b->tv_sec, b->tv_nsec);
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) l.generation = static_cast<unsigned>(generation);
    return l;
}

bool same_lasting(const Lasting& a, const Lasting& b) {
    const bool births = a.birth && b.birth, generations = a.generation && b.generation;
    return (births || generations) && (!births || a.birth == b.birth) && (!generations || a.generation == b.generation);
}

std::optional<Form> read_journal(int fd, Journal& j, const fs::path& folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Its first line first: what is not a journal is read no further.
    std::optional<std::string> bytes = fileio::read_all(fd, MAGIC.size(), fileio::PastCap::Cut);
    if (bytes && begins_as_one(*bytes)) bytes = fileio::read_all(fd, MAGIC.size() + HEAD_CAP + 1, fileio::PastCap::Cut);
    if (bytes && begins_as_one(*bytes)) bytes = fileio::read_all(fd, to_read(*bytes, size), fileio::PastCap::Cut);
    if (!bytes) return std::nullopt;
    j.raw = std::move(*bytes);
    return decode(j.raw, size, j, folder);
}

bool journal_form_begins(int fd) {
    char head[MAGIC.size()];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           begins_as_one(std::string_view(head, sizeof head));
}

Bytes bytes_of(std::string_view file, const Journal& j, Form form) {
    if (form == Form::Whole) {
        if (file == j.new_bytes && !file.empty()) return Bytes::New;
        if (file == j.old_bytes && !file.empty()) return Bytes::Old;
        if (!as_a_cut_leaves(file, j)) return Bytes::Neither;
        return zeros(file) ? Bytes::Blank : Bytes::Mixed;
    }
    // A damaged journal proves no unit of its bytes: only a whole file its header's digests name.
    if (zeros(file)) return Bytes::Blank;
    const bool sized_new = file.size() == j.new_length, sized_old = file.size() == j.old_length;
    const std::string digest = sized_new || sized_old ? sha256_hex(file) : std::string();
    if (sized_new && digest == j.new_sha) return Bytes::New;
    if (sized_old && digest == j.old_sha) return Bytes::Old;
    return Bytes::Neither;
}

std::function<bool(int, bool)> fit_rights_of(int from, const struct stat& st) {
    return [from, st](int to, bool written) {
        if (!written) carry_rights(to, from, st);
        return true;
    };
}

bool end_journal(const fs::path& journal, const std::optional<FileIdentity>& id) {
    if (id && FileIdentity::of_name(journal) != id) return true;
    if (::unlink(journal.c_str()) != 0) return errno == ENOENT;
    fileio::sync_folder(journal.parent_path());
    step("journal removed");
    return true;
}

// Each step leaves units a later put-back takes for a cut write's again.
bool put_back(int fd, std::string_view old_bytes) {
    step("rollback begun");
    if (!fileio::write_all_at(fd, old_bytes, 0)) return false;
    step("old bytes written back");
    if (::ftruncate(fd, static_cast<off_t>(old_bytes.size())) != 0 || ::fsync(fd) != 0) return false;
    step("file put back");
    return true;
}

}  // namespace journal

fs::path journal_path(const fs::path& file) { return fs::path(file) += SUFFIX; }

bool journal_beside(const fs::path& file) {
    const Fd fd = open_here(journal_path(file));
    const auto head = fd ? fileio::read_all(fd.get(), MAGIC.size(), fileio::PastCap::Cut) : std::nullopt;
    return head && begins_as_one(*head);
}

void journal::write_in_place(const fs::path& file, int fd, std::string_view data, const std::vector<Settled>& carried,
                             std::optional<FileIdentity>* kept) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot write file", file, errno);
    const fs::path jpath = journal_path(file);
    const long longest = ::pathconf(fileio::or_current(file.parent_path()), _PC_NAME_MAX);
    if (longest > 0 && jpath.filename().string().size() > static_cast<std::size_t>(longest)) {
        throw JournalError(JournalError::Why::NameTooLong, file, jpath, ENAMETOOLONG);
    }
    const WritingLock writing(fd, file);
    const std::optional<std::string> old_bytes = fileio::read_all(fd, FILE_CAP);
    if (!old_bytes) fail("cannot write file", file, errno);
    common::Json head = {{"dev", static_cast<unsigned long long>(st.st_dev)},
                         {"ino", static_cast<unsigned long long>(st.st_ino)}};
    const Lasting marks = lasting_of(fd);
    if (marks.birth) head["birth"] = *marks.birth;
    if (marks.generation) head["generation"] = *marks.generation;
    head.update({{"old_length", old_bytes->size()}, {"old_sha256", sha256_hex(*old_bytes)},
                 {"new_length", data.size()}, {"new_sha256", sha256_hex(data)}});
    for (const Settled& c : carried) {
        head["told"].push_back(
            {{"through", c.through.filename().string()}, {"copy", c.copy.filename().string()}, {"why", c.why}});
    }
    const std::string header = std::string(MAGIC) + common::dump_json(head, common::compact_form()) + "\n";
    const std::string sum = sha256(header);
    const std::string_view parts[] = {header, *old_bytes, data, sum};
    const Fd jfd = make_journal(file, jpath, parts, fd, st,
                                carried.empty() ? NewFile::Naming::WhereFree : NewFile::Naming::Over);
    // Copies no one has heard of yet stay in it until they are told, after the save too.
    if (kept && !carried.empty()) *kept = identity_of(jfd.get());
    step("journal synced");
    // Each piece begins on a unit, so that a power cut leaves no unit of two writes mixed.
    const std::string_view first = data.substr(0, data.size() / 2 / UNIT * UNIT);
    const int err = [&] {
        if (::ftruncate(fd, 0) != 0) return errno;
        step("file emptied");
        if (!fileio::write_all_at(fd, first, 0)) return errno;
        step("file half written");
        if (!fileio::write_all_at(fd, data.substr(first.size()), static_cast<off_t>(first.size()))) return errno;
        step("file written");
        return ::fsync(fd) != 0 ? errno : 0;
    }();
    // The old bytes go back on a failure; where they cannot, the journal stays for the next open.
    if (err != 0 && !put_back(fd, *old_bytes)) fail("cannot write file", file, err);
    // The save's commit, or the end of its put-back; one that carries copies stays until they are told.
    if (carried.empty()) end_journal(jpath, identity_of(jfd.get()));
    if (err != 0) fail("cannot write file", file, err);
}

}  // namespace platform
