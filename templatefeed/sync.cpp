// One library sync run: the manifest, then entry by entry the local name, the bounded download,
// the digest and template test, and the atomic install; the catalog and the end time last.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "templatefeed/detail.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace templatefeed {

namespace {

constexpr const char* UNREACHABLE = "Could not reach the template library.";
constexpr const char* BUSY = "Already checking for new forms.";
// Held by the run of whichever instance of the program syncs the folder; never a template name.
constexpr const char* LOCK_NAME = ".templatefeed.lock";

// Names the file system of Windows keeps for devices, whatever extension follows.
const char* const RESERVED_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1",      "COM2",      "COM3",      "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",   "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT1",      "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8",    "LPT9",      "LPT\u00b9", "LPT\u00b2", "LPT\u00b3"};

std::string sha256_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) != 1) {
        throw common::ValueError("The digest could not be computed.");
    }
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += HEX[out[i] >> 4];
        s += HEX[out[i] & 0xF];
    }
    return s;
}

// Eight letters for a file name no other writer picks.
std::string random_tag() {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string tag;
    for (int i = 0; i < 8; ++i) tag += LETTERS[rd() % (sizeof LETTERS - 1)];
    return tag;
}

std::string last_error() { return std::error_code(errno, std::generic_category()).message(); }

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Whether a name is one the file system of Windows would take as a plain file in the folder:
// no character it reserves, no control character, no device name before the first dot.
bool plain_windows_name(const std::string& name) {
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t c = common::next_code_point(name, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*' || c == '/' ||
            c == '\\') {
            return false;
        }
    }
    std::string stem = name.substr(0, name.find('.'));
    stem.erase(stem.find_last_not_of(' ') + 1);
    const std::string upper = common::upper(stem);
    for (const char* reserved : RESERVED_NAMES) {
        if (upper == reserved) return false;
    }
    return true;
}

// The lock of one run over the downloaded-templates folder, shared with other instances of the
// program through a lock file. Where no lock file can be had at all (the folder cannot be made,
// a file system without such locks) the run goes on unguarded, as the temporary files are
// unique anyway.
class RunLock {
public:
    RunLock() {
        try {
            const fs::path path = config::downloaded_templates_dir() / LOCK_NAME;
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                detail::log().debug("no lock file for the template sync: " + last_error());
                return;
            }
            int rc;
            do {
                rc = ::flock(fd_, LOCK_EX | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                busy_ = errno == EWOULDBLOCK;
                if (!busy_) detail::log().debug("no lock for the template sync: " + last_error());
                ::close(fd_);
                fd_ = -1;
            }
        } catch (const std::exception& e) {
            detail::log().debug(std::string("no lock file for the template sync: ") + e.what());
        }
    }
    ~RunLock() { release(); }
    // Closing drops the lock. The file stays: removed, a later run could lock a new file of that
    // name while this one is still held.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    // Another process holds the folder.
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

Json failed_start(bool manual) {
    Json f = Json::object();
    if (manual) {
        f["status"] = "error";
        f["error"] = UNREACHABLE;
    } else {
        f["status"] = "idle";
    }
    return f;
}

// The manifest's template list; throws with the reason the manifest cannot be used.
Json read_manifest() {
    const std::string url = detail::library_url(config::templates_manifest_url());
    const std::string body = detail::fetch(url, MAX_MANIFEST_BYTES);
    const std::string text = detail::decode_utf8(body);
    const Json manifest = common::parse_json(text, common::ParseLimits{text.size() + 1, 200});
    if (!manifest.is_object()) throw common::ValueError("the manifest is not a JSON object");
    const Json& entries = common::member(manifest, "templates");
    if (!entries.is_array()) throw common::ValueError("manifest has no template list");
    return entries;
}

void run(bool manual, bool& finished) {
    {
        Json start = Json::object();
        start["status"] = "checking";
        start["error"] = nullptr;
        start["installed"] = 0;
        start["updated"] = 0;
        detail::set_state(start);
    }

    RunLock folder_lock;
    // The folder is free again before the end state shows, so a run asked for on seeing it finds
    // it free.
    const auto finish = [&finished, &folder_lock](const Json& fields) {
        folder_lock.release();
        finished = true;
        detail::finish_run(fields);
    };
    if (folder_lock.busy()) {
        detail::log().info("template check skipped: another instance of the program is syncing the templates");
        Json f = Json::object();
        f["status"] = manual ? "error" : "idle";
        if (manual) f["error"] = BUSY;
        finish(f);
        return;
    }

    Json entries;
    try {
        entries = read_manifest();
    } catch (const std::exception& e) {
        detail::log().info(std::string("template check skipped: ") + e.what());
        finish(failed_start(manual));
        return;
    }

    Json catalog = detail::read_catalog();
    {
        Json f = Json::object();
        f["status"] = "syncing";
        f["available"] = entries.size();
        detail::set_state(f);
    }
    long long installed = 0, updated = 0;
    std::int64_t budget = static_cast<std::int64_t>(MAX_SYNC_BYTES);

    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        try {
            const std::string name = detail::safe_name(entry);
            const std::string need = common::strip(detail::text_of(common::member(entry, "min_app")));
            if (!need.empty() && detail::too_new(need)) {
                detail::log().info(name + " needs app " + need + ", this is " + std::string(config::APP_VERSION) +
                                   " -- left alone");
                continue;
            }
            const std::string want = common::lower(detail::text_of(common::member(entry, "sha256")));
            if (common::cp_length(want) != 64) {
                throw common::ValueError("entry " + common::quoted(name) + " has no sha256");
            }
            const fs::path dest = config::downloaded_templates_dir() / name;
            // An entry of another shape counts as no entry.
            const Json& have = common::member(catalog, name);
            const Json& have_sha = common::member(have, "sha256");
            if (have_sha.is_string() && have_sha.get_ref<const std::string&>() == want && is_file(dest)) continue;

            const detail::DeclaredSize size = detail::declared_size(common::member(entry, "size"));
            if (size.too_large) {
                throw common::ValueError("entry " + common::quoted(name) + " is too large (" + size.digits +
                                         " bytes)");
            }
            if (budget <= 0) {
                detail::log().warning("sync budget spent; " + common::quoted(name) + " left for next time");
                break;
            }
            const Json file = detail::text_of(common::member(entry, "file"));
            const std::string raw = detail::fetch(detail::library_url(config::templates_file_url(file)),
                                                  MAX_TEMPLATE_BYTES);
            budget -= static_cast<std::int64_t>(raw.size());
            const std::string got = sha256_hex(raw);
            if (got != want) throw common::ValueError(name + " did not match its manifest hash");
            detail::accept(raw, name);
            const bool was_there = is_file(dest);
            detail::install(name, raw);

            Json record = Json::object();
            record["id"] = common::member(entry, "id");
            record["version"] = common::member(entry, "version");
            record["sha256"] = want;
            catalog[name] = std::move(record);
            (was_there ? updated : installed) += 1;
            Json counts = Json::object();
            counts["installed"] = installed;
            counts["updated"] = updated;
            detail::set_state(counts);
            detail::log().info("template " + name + (was_there ? " replaced" : " added") + " (" + got.substr(0, 16) +
                               ")");
        } catch (const std::exception& e) {
            detail::log().error(std::string("template entry skipped: ") + e.what());
        } catch (...) {
            detail::log().error("template entry skipped");
        }
    }

    detail::write_catalog(catalog);
    const double stamp =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json patch = Json::object();
    patch["templates_last_check"] = stamp;
    config::save_user_config(patch);
    Json end = Json::object();
    end["status"] = "done";
    end["last_check"] = stamp;
    end["installed"] = installed;
    end["updated"] = updated;
    end["error"] = nullptr;
    finish(end);
}

}  // namespace

namespace detail {

std::string text_of(const Json& value) {
    if (common::is_blank(value)) return std::string();
    if (value.is_string()) return value.get<std::string>();
    return common::text_form(value);
}

DeclaredSize declared_size(const Json& size) {
    constexpr auto MAX = MAX_TEMPLATE_BYTES;
    if (size.is_boolean()) return DeclaredSize{size.get<bool>() ? "1" : "0", false};
    if (common::is_blank(size)) return DeclaredSize{"0", false};
    if (size.is_number_unsigned()) {
        auto n = size.get<std::uint64_t>();
        return DeclaredSize{std::to_string(n), n > MAX};
    }
    if (size.is_number_integer()) {
        auto n = size.get<std::int64_t>();
        return DeclaredSize{std::to_string(n), n > static_cast<std::int64_t>(MAX)};
    }
    if (size.is_number_float()) {
        double x = size.get<double>();
        // Cut toward zero: past the cap exactly when at least one more than it.
        return DeclaredSize{common::trunc_digits(x), x >= static_cast<double>(MAX) + 1.0};
    }
    if (size.is_string()) {
        if (auto n = common::parse_int(size.get_ref<const std::string&>())) {
            return DeclaredSize{std::to_string(*n), *n > static_cast<long long>(MAX)};
        }
    }
    throw common::ValueError("size " + common::repr(size) + " is not a whole number");
}

bool too_new(std::string_view need) {
    const auto wanted = updater::detail::parse_version(need);
    const auto running = updater::detail::parse_version(config::APP_VERSION);
    return wanted && running && updater::detail::compare(*wanted, *running) > 0;
}

std::string decode_utf8(std::string_view bytes) {
    static const std::string REPLACEMENT = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must fall in.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        std::size_t j = i + 1;
        if (len > 0) {
            for (; j < i + len && j < n; ++j) {
                const unsigned char c = p[j];
                const bool ok = j == i + 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
                if (!ok) break;
            }
            if (j == i + len) {
                out.append(bytes.substr(i, len));
                i = j;
                continue;
            }
        }
        // One replacement for the longest start of a sequence that could still have been valid.
        out += REPLACEMENT;
        i = j;
    }
    return out;
}

std::string safe_name(const Json& entry) {
    const std::string raw = text_of(common::member(entry, "file"));
    std::string path = raw;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    for (std::size_t start = 0;;) {
        std::size_t end = path.find('/', start);
        if (path.compare(start, (end == std::string::npos ? path.size() : end) - start, "..") == 0) {
            throw common::ValueError("manifest entry escapes the library: " + common::quoted(raw));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A drive ("C:") or a network share ("//server/share") in front never belongs to the name.
    std::string_view rest = path;
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        const std::size_t server_end = rest.find('/', 2);
        if (server_end != std::string_view::npos && server_end > 2) {
            std::size_t share_end = rest.find('/', server_end + 1);
            if (share_end == std::string_view::npos) share_end = rest.size();
            if (share_end > server_end + 1) rest.remove_prefix(share_end);
        }
    } else if (!rest.empty()) {
        std::size_t after_first = 0;
        common::next_code_point(rest, after_first);
        if (after_first < rest.size() && rest[after_first] == ':') rest.remove_prefix(after_first + 1);
    }
    const std::size_t slash = rest.rfind('/');
    const std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    const std::string lower = common::lower(name);
    const std::string_view ext = config::TEMPLATE_EXT;
    if (name.empty() || lower.size() < ext.size() || lower.compare(lower.size() - ext.size(), ext.size(), ext) != 0 ||
        !plain_windows_name(name)) {
        throw common::ValueError("manifest entry has no usable filename: " + common::quoted(raw));
    }
    return name;
}

std::string fetch(const std::string& url, std::uint64_t cap) {
    updater::detail::check_asset_url(url);
    // One byte past the cap tells a body that is too long; the rest of it is never read.
    const std::string body = updater::fetch(updater::detail::request(url),
                                            updater::FetchOptions{updater::HTTP_TIMEOUT, cap + 1, true});
    if (body.size() > cap) throw common::ValueError(url + " is larger than expected and was not read.");
    return body;
}

void accept(const std::string& raw, const std::string& name) {
    const fs::path folder = config::downloaded_templates_dir();
    // The test file is this test's own: a fresh name, created only where nothing (not even a
    // link) has that name.
    fs::path test;
    for (int attempt = 0;; ++attempt) {
        test = folder / (".verify-" + random_tag() + "-" + name);
        try {
            platform::make_whole(test, raw, {.sync = false});
            break;
        } catch (const fs::filesystem_error& e) {
            // Unsynced, it is named whole or not at all: nothing of this call's is left.
            if (e.code() == std::errc::file_exists && attempt < 99) continue;
            throw;
        }
    }
    struct Remove {
        const fs::path& path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove_test{test};
    const auto [kind, text] = docstore::read_any(test);
    if (kind != docstore::TEMPLATE) throw common::ValueError("not a template file (kind=" + kind + ")");
    const Json doc = common::parse_json(text);
    if (!doc.is_object() || !common::member(doc, "layout").is_object()) {
        throw common::ValueError("template carries no layout");
    }
}

void install(const std::string& name, const std::string& raw) {
    // A temporary file of this install alone, synced, then one atomic replace; on failure it goes
    // and the earlier file stays.
    platform::atomic_write(config::downloaded_templates_dir() / name, raw, true, ".part");
}

void sync_worker(bool manual) {
    bool finished = false;
    try {
        run(manual, finished);
    } catch (const std::exception& e) {
        log().exception("template sync failed", e);
    } catch (...) {
        log().error("template sync failed");
    }
    if (finished) return;
    try {
        finish_run(failed_start(manual));
    } catch (...) {
        // Nothing else is left to do on this thread.
    }
}

}  // namespace detail

}  // namespace templatefeed
