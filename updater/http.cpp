// Checked https transfers on libcurl: the request's header fields, the address test, and GET
// with redirects followed by hand so that every hop passes the address test first.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "common/text.hpp"
#include "config/config.hpp"
#include "updater/detail.hpp"

namespace updater {

namespace {

// Hops are counted from 0 for the first request, so up to five Location replies are followed; a
// 3xx reply on hop 5 throws instead of being followed.
constexpr int MAX_REDIRECTS = 5;

// libcurl's global setup runs once per process, whichever thread reaches checked_url or fetch
// first; call_once makes any concurrent first caller wait until that single setup has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each deleter releases a libcurl object through its own cleanup function, so handles are freed
// when the unique_ptr leaves scope, including when a throw unwinds the stack.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Only A to Z are changed and every other byte stays as it is, so the result does not depend on
// the locale; for example "HTTPS" gives "https".
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Parses `url` as libcurl will request it (relative to `base` when given) and applies the
// address test to that parse; the handle goes to libcurl unchanged, so the test and the request
// can never read the address apart.
UrlHandle checked_url(const std::string& url, CURLU* base = nullptr) {
    global_init();
    // With a base, a duplicate of it is the starting point, so a relative Location such as "/a/b"
    // resolves against the address that answered while the base handle itself stays unchanged.
    UrlHandle h(base ? curl_url_dup(base) : curl_url());
    if (!h) throw std::bad_alloc();
    // CURLU_NON_SUPPORT_SCHEME lets a URL whose scheme this libcurl cannot fetch still parse, so
    // it reaches the https test below and fails with UrlRefused rather than with a parse error.
    CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        // A URL without a host still has a scheme to test first.
        if (rc == CURLUE_NO_HOST) {
            std::string scheme = ascii_lower(url.substr(0, url.find(':')));
            if (scheme != "https") throw UrlRefused("Update downloads must use https.");
            throw UrlRefused("Update came from an unexpected host: None");
        }
        throw common::ValueError(std::string(curl_url_strerror(rc)) + ": " + common::quoted(url));
    }
    char* part = nullptr;
    std::string scheme;
    // If the scheme cannot be read, it stays empty and fails the https comparison that follows.
    if (curl_url_get(h.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
    }
    if (ascii_lower(scheme) != "https") throw UrlRefused("Update downloads must use https.");
    std::string host;
    // The host is lowercased and compared exactly against the endpoint's host list; an empty or
    // unlisted host is refused, and the message shows "None" for the empty case.
    if (curl_url_get(h.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = common::lower(part);
        curl_free(part);
    }
    // The endpoint is read on every call, so an endpoint changed with set_endpoint applies from
    // the next checked hop.
    const auto hosts = detail::endpoint().hosts;
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
        throw UrlRefused("Update came from an unexpected host: " + (host.empty() ? std::string("None") : host));
    }
    return h;
}

// Per-reply state that the two libcurl callbacks reach through their user pointer; fetch builds a
// fresh one for each hop, so flags and the Location header never carry over from one reply into
// the next.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<void(std::int64_t)>* on_start = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    bool started = false;   // on_start called for this reply
    bool headers_only = false;  // a redirect or a failure: its body is not read
    std::string location;       // the Location header of the latest reply
    // An exception thrown by a caller's callback is stored here instead of crossing libcurl's C
    // frames; fetch rethrows it unchanged once curl_easy_perform returns.
    std::exception_ptr error;
};

// libcurl reports -1 when the length is unknown, and any negative value is passed to on_start as
// -1.
void start_body(Transfer& t) {
    t.started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*t.on_start)(length < 0 ? -1 : static_cast<std::int64_t>(length));
}

// Body callback for libcurl: returning anything other than n makes libcurl abort the transfer with
// CURLE_WRITE_ERROR, and this is how both a non-2xx body and a failing callback stop the download.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    try {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            // The body of a redirect or a failure is not the file: the status and the
            // Location header are all that counts, and they are in.
            t.headers_only = true;
            // Returning 0 ends the perform with a write error; headers_only tells fetch that this
            // error was deliberate and is not a network failure.
            return 0;
        }
        // on_start is called once, before the first block, so the caller learns the length before
        // any data arrives.
        if (!t.started) start_body(t);
        (*t.on_data)(std::string_view(data, n));
        return n;
    } catch (...) {
        t.error = std::current_exception();
        return 0;
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A status line opens a new reply, so a Location from an earlier reply within the same perform
    // is dropped and only the latest reply's Location is kept.
    if (line.rfind("HTTP/", 0) == 0) t.location.clear();  // a new reply begins
    constexpr std::string_view NAME = "location:";
    // Header names are matched without regard to case, so "Location:" and "LOCATION:" both match;
    // the size test requires at least one byte after the colon.
    if (line.size() > NAME.size() && ascii_lower(std::string(line.substr(0, NAME.size()))) == NAME) {
        std::string value(line.substr(NAME.size()));
        std::size_t a = value.find_first_not_of(" \t\r\n"), b = value.find_last_not_of(" \t\r\n");
        // Spaces, tabs and the line ending are trimmed, so "Location:  /next\r\n" gives "/next"; a
        // value made only of whitespace leaves location empty, and fetch then fails the 3xx reply.
        t.location = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
    }
    // Returning the full length tells libcurl the line was consumed; any other value would abort
    // the transfer.
    return size * count;
}

std::string status_text(long status) { return "HTTP Error " + std::to_string(status) + "."; }

}  // namespace

// Built once at static initialisation from the API host, the raw host and each comma-separated
// entry of DOWNLOAD_HOSTS, trimmed and lowercased, with blanks and repeats dropped in first-seen
// order; for example " a.com, B.com,,a.com" adds a.com and then b.com.
const std::vector<std::string> ALLOWED_ASSET_HOSTS = [] {
    std::vector<std::string> hosts;
    auto add = [&hosts](std::string_view h) {
        std::size_t a = h.find_first_not_of(" \t"), b = h.find_last_not_of(" \t");
        std::string s = a == std::string_view::npos ? std::string() : ascii_lower(std::string(h.substr(a, b - a + 1)));
        if (!s.empty() && std::find(hosts.begin(), hosts.end(), s) == hosts.end()) hosts.push_back(s);
    };
    add(config::API_HOST);
    add(config::RAW_HOST);
    std::string_view rest = config::DOWNLOAD_HOSTS;
    // Each pass adds the text before the next comma and then removes that text together with the
    // comma; the part after the last comma is added after the loop.
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
        add(rest.substr(0, comma));
    }
    add(rest);
    return hosts;
}();

const std::string USER_AGENT =
    std::string(config::GITHUB_REPO) + "-updater/" + std::string(config::APP_VERSION);

namespace detail {

// Builds only the GET headers; the URL is not tested here, because fetch runs checked_url on it
// before any connection is made.
Request request(const Json& url) {
    if (!url.is_string()) throw common::TypeError("url must be text.");
    return Request{url.get<std::string>(),
                   {{"Accept", "application/vnd.github+json"}, {"User-Agent", USER_AGENT}}};
}

// Applies the same parse and host test that fetch uses but opens no connection and discards the
// handle; a refused address throws UrlRefused, and a URL that does not parse throws ValueError.
void check_asset_url(const Json& url) {
    if (!url.is_string()) throw common::TypeError("url must be text.");
    checked_url(url.get_ref<const std::string&>());
}

}  // namespace detail

// Makes one GET and follows redirects by hand; on_start is called once for the final 2xx reply,
// and on_data is called with each block of its body; any failure throws, and an exception from a
// callback is rethrown as it was thrown.
void fetch(const Request& request, long timeout, const std::function<void(std::int64_t)>& on_start,
           const std::function<void(std::string_view)>& on_data) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw common::ValueError("The network client could not be started.");
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // curl_slist_append returns the new list head, or null while leaving the old list intact,
        // so ownership passes only on success; release comes before reset because the new head
        // still contains the old nodes, which must not be freed.
        curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (!grown) throw std::bad_alloc();
        headers.release();
        headers.reset(grown);
    }
    const detail::Endpoint where = detail::endpoint();
    char message[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // Only https is allowed for the first request and for redirects, and automatic following is
    // off, so each Location goes through checked_url instead.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // When a CA file is set, the default CA directory is cleared, so peer certificates are checked
    // against that file alone.
    if (!where.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, where.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // NOSIGNAL keeps libcurl from using signals for its timeouts; signals cannot be used reliably
    // when fetch runs on a worker thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    // Less than one byte in `timeout` seconds counts as a stalled wait.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024L);
    // The buffer lives in this stack frame, so it stays valid across every perform on the handle.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);

    // The first address is tested before any connection is opened.
    UrlHandle target = checked_url(request.url);
    for (int hop = 0;; ++hop) {
        Transfer t;
        t.curl = c;
        t.on_start = &on_start;
        t.on_data = &on_data;
        // The callbacks receive this hop's Transfer, which lives on the loop's stack and is used
        // only during the perform that follows.
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_CURLU, target.get());
        // Cleared before each perform, so a message left by an earlier hop is never reported for
        // this one.
        message[0] = '\0';
        CURLcode rc = curl_easy_perform(c);
        // Detached after each perform, so libcurl keeps no pointer to a CURLU that the next hop
        // replaces.
        curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
        if (t.error) std::rethrow_exception(t.error);
        // A write error with headers_only set is the deliberate stop on a redirect or error body;
        // the status check below then decides the outcome.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.headers_only)) {
            throw common::ValueError(message[0] ? std::string(message) : std::string(curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status <= 399) {
            if (t.location.empty()) throw common::ValueError(status_text(status));
            if (hop == MAX_REDIRECTS) {
                throw common::ValueError("Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed.");
            }
            // Resolved against the address that answered, tested before it is requested.
            target = checked_url(t.location, target.get());
            continue;
        }
        if (status < 200 || status > 299) throw common::ValueError(status_text(status));
        // A 2xx reply with no body never calls on_write, so on_start is called here to keep the
        // rule that it fires once per successful fetch.
        if (!t.started) {
            // An empty body: the reply still starts.
            t.curl = c;
            start_body(t);
        }
        return;
    }
}

// Collects the whole body, capped at options.max_bytes: without cut, a larger answer throws; with
// cut, the body is truncated to exactly max_bytes and the transfer stops; for example, with max 10
// and blocks of 6 and 7 bytes, 6 plus the first 4 bytes are kept.
std::string fetch(const Request& request, const FetchOptions& options) {
    std::string body;
    // A local marker type thrown from on_data; on_write stores it and fetch rethrows it, so only
    // the catch below sees it, and the bytes already collected are returned.
    struct Enough {};
    try {
        fetch(
            request, options.timeout, [](std::int64_t) {},
            [&](std::string_view block) {
                if (body.size() + block.size() > options.max_bytes) {
                    if (!options.cut) throw common::ValueError("The answer is larger than expected.");
                    body.append(block.substr(0, options.max_bytes - body.size()));
                    throw Enough{};
                }
                body.append(block);
            });
    } catch (const Enough&) {
        // The rest is never read.
    }
    return body;
}

}  // namespace updater
