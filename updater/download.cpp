// The verified download of the offered installer, and the hand-over to it that ends the
// application.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/process.hpp"
#include "updater/detail.hpp"
#include "updater/state.hpp"
#include "window/window.hpp"

// Downloads the offered installer on a worker thread, then hands it to the system's opener and
// ends the application. start_download checks, under the shared lock, that an update is
// "available" and no worker runs, then starts download_worker. The worker first gets the release's
// checksum list, which must carry an Ed25519 signature when an update key is set. It then streams
// the installer into a new private folder while Sink hashes the blocks on a second thread, and
// compares the digest with the listed one. On a match it stores the digest and sets the status to
// "ready"; open_installer re-hashes the file against that digest before opening it and scheduling
// quit_app.
extern char** environ;

namespace fs = std::filesystem;

namespace updater {

namespace {

// Upper bound passed to fetch for the checksum list body.
constexpr std::size_t MAX_CHECKSUM_LIST = 1024u * 1024u;
constexpr std::size_t MAX_SIGNATURE = 1024u;
// Ceiling of 2 GiB on installer bytes; download_worker lowers it per download to the larger
// announced size.
constexpr std::uint64_t MAX_INSTALLER = 2ull * 1024u * 1024u * 1024u;
// Block size of 64 KiB, used both for Sink's queued blocks and for file_sha256's reads.
constexpr std::size_t BLOCK = 64u * 1024u;
// Progress reaches the page at most once per 250 ms of transfer.
constexpr auto PUSH_INTERVAL = std::chrono::milliseconds(250);

// Sentences shown on the page; the log keeps the detailed causes.
const char NO_UPDATE[] = "No update is waiting to be downloaded.";
const char NOT_READY[] = "No verified installer is ready.";
const char NOT_DOWNLOADED[] = "The update could not be downloaded.";

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Throws std::bad_alloc when either the context allocation or the SHA-256 initialisation fails, so
// callers always get a ready context.
Digest new_sha256() {
    Digest d(EVP_MD_CTX_new());
    if (!d || EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    return d;
}

// Finalises the context, so no more data may be added afterwards; each byte becomes two lower-case
// digits, e.g. 0xA3 gives "a3", and SHA-256's 32 bytes give 64 characters.
std::string hex_of(Digest& d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(d.get(), out, &n);
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += HEX[out[i] >> 4];
        s += HEX[out[i] & 0xF];
    }
    return s;
}

// A message that may carry outside bytes (a host from a redirect), made fit for the page's JSON.
std::string valid_text(std::string_view s) {
    // Valid input is returned as is; otherwise each code point that next_code_point reads is
    // written again with append_utf8.
    if (common::is_valid_utf8(s)) return std::string(s);
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) common::append_utf8(out, common::next_code_point(s, pos));
    return out;
}

// A value that is not a string, or is an empty string, yields the fallback; e.g. a missing "name"
// gives "update".
std::string text_of(const Json& v, const std::string& fallback) {
    return v.is_string() && !v.get_ref<const std::string&>().empty() ? v.get<std::string>() : fallback;
}

// Accepts unsigned or positive signed integers; a missing, zero, negative or non-integer size
// gives 0, which callers treat as unknown.
std::uint64_t size_of(const Json& asset) {
    const Json& size = common::member(asset, "size");
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer() && size.get<long long>() > 0) return static_cast<std::uint64_t>(size.get<long long>());
    return 0;
}

// Owns one descriptor. The destructor closes it only if it is still open.
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    void create(const fs::path& path) {
        // O_EXCL and O_NOFOLLOW make creation fail when anything, including a symbolic link,
        // already exists at the path. The mode 0600 limits the file to its owner.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) fail("could not create the installer file", path);
        path_ = path;
    }
    bool is_open() const { return fd_ >= 0; }
    // Loops until every byte is written, because write may take only part of the data. A call
    // interrupted by a signal (EINTR) is retried.
    void write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("could not write the installer file", path_);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close() {
        // The descriptor is cleared before closing, so the destructor never closes it a second
        // time, even when close reports an error.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("could not write the installer file", path_);
    }

private:
    [[noreturn]] static void fail(const char* what, const fs::path& path) {
        // Turns the errno of the failed call into the error code; it must run before anything else
        // can change errno.
        throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    }
    int fd_ = -1;
    fs::path path_;
};

// Writes the installer's blocks as they arrive and hashes them on a thread of its own, so the
// digest overlaps the transfer instead of adding to it. At most MAX_QUEUED blocks wait, so
// memory stays flat; the digest is complete when the last block is written.
class Sink {
public:
    // The hashing thread starts at once. The File must outlive the Sink. The digest context stays
    // owned by the caller.
    Sink(File& file, EVP_MD_CTX* digest) : file_(file), digest_(digest) {
        current_.reserve(BLOCK);
        thread_ = std::thread([this] { run(); });
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // Reached without finish() only when the transfer failed; abandoned_ makes run() stop without
    // hashing the queued blocks. After finish() the thread is joined, so nothing is done here.
    ~Sink() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard guard(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Fills current_ up to BLOCK and hands each full block over. E.g. 100 KiB arriving into an
    // empty current_ sends one 64 KiB block and keeps 36 KiB for the next call.
    void push(std::string_view data) {
        while (!data.empty()) {
            std::size_t n = std::min(data.size(), BLOCK - current_.size());
            current_.append(data.substr(0, n));
            data.remove_prefix(n);
            if (current_.size() == BLOCK) hand_over();
        }
    }

    // Writes the last block and waits until every block is hashed.
    void finish() {
        // The partial last block is handed over first. done_ lets run() return only once full_ is
        // empty, so the digest covers every byte. It must be called exactly once.
        if (!current_.empty()) hand_over();
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    static constexpr std::size_t MAX_QUEUED = 16;

    void hand_over() {
        // The write happens on the transfer's thread before queuing, so the file gets the blocks
        // in arrival order. A write error throws before the block is queued.
        file_.write(current_);
        std::unique_lock guard(mutex_);
        // Backpressure: the transfer blocks while MAX_QUEUED blocks wait, so at most 16 blocks of
        // 64 KiB sit in memory.
        changed_.wait(guard, [this] { return full_.size() < MAX_QUEUED; });
        full_.push_back(std::move(current_));
        // Hashed blocks come back through spare_ and are reused, which keeps new allocations to a
        // minimum.
        if (spare_.empty()) {
            current_ = std::string();
            current_.reserve(BLOCK);
        } else {
            current_ = std::move(spare_.back());
            spare_.pop_back();
            current_.clear();
        }
        guard.unlock();
        changed_.notify_all();
    }

    // Holds the lock except while hashing, so the transfer can queue blocks during
    // EVP_DigestUpdate. The notify after returning a block wakes a hand_over that is waiting for
    // room.
    void run() {
        std::unique_lock guard(mutex_);
        for (;;) {
            changed_.wait(guard, [this] { return !full_.empty() || done_ || abandoned_; });
            // Abandonment wins even over queued blocks. With done_ set, the loop returns only
            // after full_ has been drained.
            if (abandoned_ || full_.empty()) return;
            std::string block = std::move(full_.front());
            full_.pop_front();
            guard.unlock();
            EVP_DigestUpdate(digest_, block.data(), block.size());
            guard.lock();
            spare_.push_back(std::move(block));
            changed_.notify_all();
        }
    }

    File& file_;
    EVP_MD_CTX* digest_;
    // Only the transfer's thread touches this, so it needs no lock; full_ holds blocks written but
    // not yet hashed, and spare_ holds hashed blocks kept for reuse.
    std::string current_;  // filled by the transfer's thread alone
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> full_;
    std::vector<std::string> spare_;
    bool done_ = false;
    bool abandoned_ = false;
    std::thread thread_;
};

fs::path make_download_folder() {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the new folder's path.
    std::string pattern = (config::updates_dir() / "update-XXXXXX").string();
    // mkdtemp gives the folder mode 0700: the installer is nobody else's to swap.
    if (!::mkdtemp(pattern.data())) {
        throw fs::filesystem_error("could not make the download folder", fs::path(pattern),
                                   std::error_code(errno, std::generic_category()));
    }
    return fs::path(pattern);
}

// Errors are dropped into ec, so cleanup never throws from an error path.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Besides LF and CR, VT, FF, 0x1C to 0x1E, NEL, U+2028 and U+2029 each end a line.
bool is_line_break(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Runs the opener with the installer's path as its one argument, no shell between, and waits
// for it; its exit status is not examined.
void run_opener(const std::string& program, const std::string& path) {
    // Copies are needed because argv wants mutable char pointers. posix_spawnp looks the program
    // up on PATH.
    std::string prog = program;
    std::string arg = path;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    // posix_spawnp returns its error number directly instead of setting errno.
    if (rc != 0) {
        throw common::ValueError("Could not start " + program + ": " + std::error_code(rc, std::generic_category()).message() +
                                 ".");
    }
    int status = 0;
    // Retries only after an interrupted wait; any other failure of waitpid ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs `action` after `delay` on a thread of its own; false when no thread could be started.
bool schedule(std::chrono::milliseconds delay, void (*action)()) {
    // Constructing a std::thread throws when no thread can be created; that becomes false so
    // callers can run the action themselves. The thread is detached and nobody joins it.
    try {
        std::thread([delay, action] {
            std::this_thread::sleep_for(delay);
            action();
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

[[noreturn]] void end_process() { platform::exit_now(0); }

}  // namespace

namespace detail {

// E.g. "dist/App.AppImage" gives "App.AppImage". A name without "/" comes back whole, and "dir/"
// gives an empty string.
std::string last_component(std::string_view name) {
    std::size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

void check_file_name(std::string_view name) {
    // The trailing dot is checked on the last byte. The trailing blank is checked below on the
    // last code point, so Unicode spaces count too.
    bool ok = !name.empty() && name.back() != '.';
    for (std::size_t pos = 0; ok && pos < name.size();) {
        char32_t c = common::next_code_point(name, pos);
        // Refuses C0 controls, DEL and the C1 range 0x7F to 0x9F, as well as ":". E.g. "a:b.exe"
        // is refused.
        ok = c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != U':';
    }
    if (ok) {
        std::u32string wide = common::to_u32(name);
        ok = !common::is_space(wide.back());
    }
    if (!ok) throw common::ValueError("The installer's name " + common::quoted(name) + " cannot be a file name.");
}

Json parse_checksums(std::string_view body) {
    // Works on code points so that Unicode line breaks and spaces split lines and fields.
    const std::u32string text = common::to_u32(body);
    Json sums = Json::object();
    std::size_t start = 0;
    // Using <= also visits an empty last line; the break below ends the loop once the last line
    // has been read.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_line_break(text[end])) ++end;
        std::vector<std::u32string> fields;
        for (std::size_t i = start; i < end;) {
            while (i < end && common::is_space(text[i])) ++i;
            std::size_t j = i;
            while (j < end && !common::is_space(text[j])) ++j;
            if (j > i) fields.emplace_back(text.substr(i, j - i));
            i = j;
        }
        // Only the first and last fields count, and the first needs 64 code points without a hex
        // check. A later line for the same name overwrites an earlier one.
        if (fields.size() >= 2 && fields.front().size() == 64) {
            std::string name = common::to_utf8(fields.back());
            // Leading '*' marks are stripped, e.g. "*dist/App.AppImage" gives the key
            // "app.appimage". A name made only of stars becomes empty.
            name.erase(0, name.find_first_not_of('*') == std::string::npos ? name.size() : name.find_first_not_of('*'));
            sums[common::lower(last_component(name))] = common::lower(common::to_utf8(fields.front()));
        }
        if (end >= text.size()) break;
        // CR LF is one line break.
        start = end + ((text[end] == U'\r' && end + 1 < text.size() && text[end + 1] == U'\n') ? 2 : 1);
    }
    return sums;
}

std::string file_sha256(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    // errno from fopen becomes the error code. A later read error has no errno, so EIO is
    // reported.
    if (!f) throw fs::filesystem_error("could not read the installer", path, std::error_code(errno, std::generic_category()));
    Digest d = new_sha256();
    std::vector<char> block(BLOCK);
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), f.get())) > 0) EVP_DigestUpdate(d.get(), block.data(), n);
    if (std::ferror(f.get())) {
        throw fs::filesystem_error("could not read the installer", path, std::error_code(EIO, std::generic_category()));
    }
    return hex_of(d);
}

bool ed25519_verify(std::string_view public_key_hex, std::string_view message, std::string_view signature) {
    // The signature is 64 raw bytes, not hex. The key accepts hex digits of either case, and any
    // other character makes the check fail.
    if (public_key_hex.size() != 64 || signature.size() != 64) return false;
    unsigned char key[32];
    for (std::size_t i = 0; i < 32; ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(public_key_hex[2 * i]), lo = nibble(public_key_hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, sizeof key), &EVP_PKEY_free);
    if (!pkey) return false;
    Digest ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest type, and it needs the one-shot
    // EVP_DigestVerify over the whole message.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The checksum asset and its URL are checked before anything is fetched. When a key is set, the
// signature covers the raw body bytes and is checked before parsing.
Json fetch_checksums(const Json& assets, const std::string& version) {
    Json list = find_asset(assets, CHECKSUM_ASSET);
    if (list.is_null()) throw common::ValueError("This update has no checksum file.");
    Json url = text_of(common::member(list, "browser_download_url"), "");
    check_asset_url(url);
    std::string body = fetch(request(url), FetchOptions{HTTP_TIMEOUT, MAX_CHECKSUM_LIST, true});

    const std::string key = update_public_key();
    if (!key.empty()) {
        const std::string refusal = "Update " + version + " could not be verified and was not downloaded.";
        Json sig = find_asset(assets, SIGNATURE_ASSET);
        if (sig.is_null()) throw common::ValueError(refusal);
        Json sig_url = text_of(common::member(sig, "browser_download_url"), "");
        check_asset_url(sig_url);
        std::string signature = fetch(request(sig_url), FetchOptions{HTTP_TIMEOUT, MAX_SIGNATURE, false});
        if (!ed25519_verify(key, body, signature)) {
            log().error("the checksum list of update " + version + " does not match its signature");
            throw common::ValueError(refusal);
        }
    }

    Json sums = parse_checksums(body);
    // An empty map means no line matched the "<64 characters> <name>" shape.
    if (sums.empty()) throw common::ValueError("This update has an unreadable checksum file.");
    return sums;
}

// Runs in three phases with different error reporting. Verification errors reach the page as their
// own text, made valid. Folder and transfer errors show only NOT_DOWNLOADED.
void download_worker(const Json& asset, const std::string& version) {
    const std::string name = text_of(common::member(asset, "name"), "update");
    const Json url = text_of(common::member(asset, "browser_download_url"), "");
    const std::uint64_t size = size_of(asset);

    // Tests before anything is written.
    std::string want;
    try {
        check_asset_url(url);
        const Json& listed = common::member(asset, "release_assets");
        // A missing or non-array "release_assets" gives an empty list, so fetch_checksums reports
        // that there is no checksum file.
        Json sums = fetch_checksums(listed.is_array() ? listed : Json::array(), version);
        const Json& entry = common::member(sums, common::lower(name));
        if (!entry.is_string()) throw common::ValueError("This update is not listed in its own checksum file.");
        want = entry.get<std::string>();
    } catch (const std::exception& e) {
        log().error(std::string("pre-download verification failed: ") + e.what());
        set_state({{"status", "error"}, {"error", valid_text(e.what())}});
        return;
    }

    // Only the last component is used, so the file lands directly inside the new folder.
    const std::string file_name = last_component(name);
    fs::path folder;
    try {
        check_file_name(file_name);
        folder = make_download_folder();
    } catch (const std::exception& e) {
        log().error(std::string("update download failed: ") + e.what());
        set_state({{"status", "error"}, {"error", NOT_DOWNLOADED}});
        return;
    }
    const fs::path dest = folder / file_name;
    // bytes_total starts at the release's listed size, which is 0 when unknown.
    set_state({{"status", "downloading"}, {"bytes_received", 0}, {"bytes_total", size}, {"error", nullptr}});

    // Made outside the try so it is still alive for hex_of after the Sink has been joined.
    Digest digest = new_sha256();
    try {
        File file;
        std::optional<Sink> sink;
        std::uint64_t total = 0, cap = MAX_INSTALLER, received = 0;
        auto last_push = std::chrono::steady_clock::time_point{};
        fetch(
            request(url), DOWNLOAD_TIMEOUT,
            [&](std::int64_t length) {
                // The file and the Sink are made here, so the folder stays empty until this
                // callback runs.
                file.create(dest);
                sink.emplace(file, digest.get());
                // E.g. announced 0 and listed 50 MB give total and cap of 50 MB. Announced 60 and
                // listed 50 give a cap of 60. Both 0 leave the cap at 2 GiB.
                std::uint64_t announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;
                total = announced ? announced : size;
                // Never more than the larger of the two announced sizes.
                if (std::max(announced, size) > 0) cap = std::min(cap, std::max(announced, size));
            },
            [&](std::string_view block) {
                // Checked before pushing, so a block beyond the cap is never written.
                if (received + block.size() > cap) throw common::ValueError("The installer is larger than announced.");
                sink->push(block);
                received += block.size();
                auto now = std::chrono::steady_clock::now();
                // last_push starts at the clock's epoch, so the first block always reports.
                if (now - last_push > PUSH_INTERVAL) {
                    last_push = now;
                    // With no known total, the received count is shown as the total.
                    set_state({{"bytes_received", received}, {"bytes_total", total ? total : received}});
                }
            });
        // finish() writes the final partial block and joins the hashing thread before the
        // descriptor is closed.
        sink->finish();
        file.close();
    } catch (const std::exception& e) {
        log().error(std::string("update download failed: ") + e.what());
        // The Sink and the File are destroyed as the try block unwinds, so the thread is stopped
        // and the descriptor closed before the folder is removed.
        remove_folder(folder);
        // The log keeps the cause (a refused redirect says where it led); the page gets one sentence.
        set_state({{"status", "error"}, {"error", NOT_DOWNLOADED}});
        return;
    }

    set_state({{"status", "verifying"}});
    const std::string got = hex_of(digest);
    if (got != want) {
        log().error("checksum mismatch for " + name + ": expected " + want + " got " + got);
        remove_folder(folder);
        set_state({{"status", "error"}, {"error", "The downloaded update did not match its checksum and was deleted."}});
        return;
    }
    log().info("update " + name + " verified (" + got.substr(0, 16) + ")");
    {
        // The digest is stored before the status becomes "ready", so open_installer never sees
        // "ready" without the digest.
        std::lock_guard guard(shared().lock);
        shared().verified_digest = want;
    }
    set_state({{"status", "ready"}, {"installer_path", dest.string()}});
}

void quit_app() {
    // The process ends 2 s after the quit began, whatever the steps below do.
    const auto began = std::chrono::steady_clock::now();
    // The timer is started first, so the deadline holds even when a later step hangs.
    const bool timer = schedule(std::chrono::milliseconds(2000), end_process);
    std::function<void()> allow_close;
    {
        // The callback is copied under the lock and then called outside it.
        std::lock_guard guard(shared().lock);
        allow_close = shared().allow_close;
    }
    try {
        if (allow_close) allow_close();
    } catch (...) {
    }
    try {
        pidlock::release_all();
    } catch (...) {
    }
    if (window::Window* window = shared().window.load()) {
        try {
            window->destroy();
        } catch (const std::exception& e) {
            log().warning(std::string("window.destroy() during update: ") + e.what());
        } catch (...) {
            log().warning("window.destroy() during update: unknown error");
        }
    }
    // Without a timer thread this thread waits out the rest of the 2 s itself.
    if (!timer) {
        std::this_thread::sleep_until(began + std::chrono::milliseconds(2000));
        end_process();
    }
}

}  // namespace detail

Json start_download() {
    detail::Shared& s = detail::shared();
    Json asset;
    std::string version;
    {
        // The check and the setting of downloading happen under one lock, so two calls cannot both
        // start a worker.
        std::lock_guard guard(s.lock);
        // While a worker runs the offer is taken, even before its status says "downloading".
        if (s.state["status"] != "available" || s.downloading) return detail::reply_error(NO_UPDATE);
        asset = s.pending["asset"];
        if (!asset.is_object() || asset.empty()) return detail::reply_error(NO_UPDATE);
        version = text_of(s.state["latest_version"], "");
        s.downloading = true;
    }
    try {
        // s is captured by reference, so the object that shared() refers to must outlive the
        // worker.
        detail::start_worker("updater-download", [asset, version, &s] {
            struct Done {
                detail::Shared& s;
                // Clears the flag when download_worker returns or throws.
                ~Done() {
                    std::lock_guard guard(s.lock);
                    s.downloading = false;
                }
            } done{s};
            detail::download_worker(asset, version);
        });
    } catch (const std::exception& e) {
        detail::log().exception("the update download did not start", e);
        std::lock_guard guard(s.lock);
        // The worker never started, so the flag is cleared here so that a later call can try
        // again.
        s.downloading = false;
        return detail::reply_error(NOT_DOWNLOADED);
    }
    return detail::reply_ok();
}

Json open_installer() {
    detail::Shared& s = detail::shared();
    std::string path, digest;
    bool ready = false;
    {
        // The file test below runs outside the lock, so handing_over is checked again before it is
        // set.
        std::lock_guard guard(s.lock);
        ready = s.state["status"] == "ready";
        path = text_of(s.state["installer_path"], "");
        digest = s.verified_digest;
        // The installer is already handed over and the application is closing for it.
        if (ready && s.handing_over) return detail::reply_ok();
    }
    std::error_code ec;
    // The error_code overload keeps is_regular_file from throwing; any failure counts as not
    // ready.
    if (!ready || path.empty() || !fs::is_regular_file(path, ec)) return detail::reply_error(NOT_READY);
    {
        std::lock_guard guard(s.lock);
        if (s.handing_over) return detail::reply_ok();
        s.handing_over = true;
    }
    // Each failure path below clears handing_over so that a later call can retry.
    auto give_back = [&s] {
        std::lock_guard guard(s.lock);
        s.handing_over = false;
    };

    // The file is checked again: it may have changed since it was verified.
    std::string got;
    try {
        got = detail::file_sha256(path);
    } catch (const std::exception&) {
        give_back();
        return detail::reply_error(NOT_READY);
    }
    if (got != digest) {
        detail::log().error("installer " + path + " changed after it was verified");
        give_back();
        return detail::reply_error("The installer changed after it was verified and was not opened.");
    }

    try {
        std::string lower = common::lower(path);
        // ".appimage" is nine characters, matched without regard to case. Such a file gets the
        // owner's execute bit added.
        if (lower.size() >= 9 && lower.compare(lower.size() - 9, 9, ".appimage") == 0) {
            fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
        }
        // run_opener waits for the opener process; a start failure becomes the page's error
        // message.
        run_opener(detail::opener(), path);
    } catch (const std::exception& e) {
        detail::log().exception("open_installer failed", e);
        give_back();
        return detail::reply_error(valid_text(e.what()));
    }
    // The reply goes back before the process ends 1.5 s later. When no timer thread starts, this
    // call blocks 1.5 s and then runs the quit itself.
    if (!schedule(std::chrono::milliseconds(1500), detail::quit_app)) {
        // The installer runs: the application must still make way for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        detail::quit_app();
    }
    return detail::reply_ok();
}

}  // namespace updater
