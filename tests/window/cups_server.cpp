#include "tests/window/cups_server.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cups/cups.h>
#include <gtest/gtest.h>


namespace fs = std::filesystem;

namespace testsupport {

namespace {

// No hardware margins, so a printout keeps the page's own. FILTER stands for the queue's filter.
constexpr const char* PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KALVORO.PPD"
*Manufacturer: "Kalvoro"
*Product: "(Kalvoro Test Printer)"
*ModelName: "Kalvoro Test Printer"
*ShortNickName: "Kalvoro Test Printer"
*NickName: "Kalvoro Test Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
FILTER
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*PageSize Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*PageRegion Letter/US Letter: "<</PageSize[612 792]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*ImageableArea Letter/US Letter: "0 0 612 792"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*PaperDimension Letter/US Letter: "612 792"
)PPD";

// Pass-through of PDF for a queue that never prints: no filter is needed, and a job in any other
// format is refused rather than kept in a form the tests cannot read.
constexpr const char* STOPPED_FILTER = R"(*cupsFilter2: "application/pdf application/vnd.cups-pdf 0 -")";
// A printer that takes PDF, as CUPS writes the driver file of one it finds on the network: CUPS's
// own filters (pdftopdf) turn the document into the PDF it is sent, making the job's options.
constexpr const char* PDF_PRINTER_FILTER = R"(*cupsFilter2: "application/vnd.cups-pdf application/pdf 10 -")";

std::string ppd(const char* filter) {
    std::string text = PPD;
    return text.replace(text.find("FILTER"), 6, filter);
}

void write_text(const fs::path& p, const std::string& text) {
    write_bytes(p, text);
    if (read_bytes(p) != text) throw std::runtime_error("cannot write " + p.string());
}

// Runs a CUPS tool; throws with its output when it fails.
void run_tool(const std::string& command_line) {
    CommandResult r = run_command(command_line + " 2>&1");
    if (r.exit_code != 0) throw std::runtime_error(command_line + " failed:\n" + r.out);
}

// The spool's name for document `number` (from 1) of job `job`.
std::string document_name(int job, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "d%05d-%03d", job, number);
    return name;
}

struct JobState {
    int id = 0;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    bool incoming = false;
    int documents = 0;
};

// The states of the jobs on `queue` (Get-Jobs), every one, done or not; throws when the server
// does not answer.
std::vector<JobState> job_states(const fs::path& socket, const std::string& queue) {
    http_t* http = httpConnect2(socket.c_str(), ippPort(), nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
    if (!http) throw std::runtime_error("cannot reach the private CUPS server");
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    const std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const attributes[] = {"job-id", "job-state", "job-state-reasons", "number-of-documents"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, attributes);
    ipp_t* response = cupsDoRequest(http, request, "/");
    const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    std::string error = cupsLastErrorString() ? cupsLastErrorString() : "";

    std::vector<JobState> states;
    if (ok) {
        JobState job;
        for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
            const char* name = ippGetName(a);
            if (ippGetGroupTag(a) != IPP_TAG_JOB || !name) {
                if (job.id > 0) states.push_back(job);
                job = {};
                continue;
            }
            if (!std::strcmp(name, "job-id")) job.id = ippGetInteger(a, 0);
            else if (!std::strcmp(name, "job-state")) job.state = static_cast<ipp_jstate_t>(ippGetInteger(a, 0));
            else if (!std::strcmp(name, "number-of-documents")) job.documents = ippGetInteger(a, 0);
            else if (!std::strcmp(name, "job-state-reasons")) {
                for (int i = 0; i < ippGetCount(a); ++i) {
                    if (!std::strcmp(ippGetString(a, i, nullptr), "job-incoming")) job.incoming = true;
                }
            }
        }
        if (job.id > 0) states.push_back(job);
    }
    ippDelete(response);
    httpClose(http);
    if (!ok) throw std::runtime_error("the private CUPS server did not list the jobs of " + queue + ": " + error);
    std::sort(states.begin(), states.end(), [](const JobState& a, const JobState& b) { return a.id < b.id; });
    return states;
}

}  // namespace

PrivateCups::PrivateCups() : socket_(dir_ / "cups.sock"), spool_(dir_ / "spool") {
    try {
        start();
        wait_until_listening();
        add_queues();
    } catch (...) {
        stop();
        throw;
    }
    cups_server_.emplace("CUPS_SERVER", socket_.string());
}

PrivateCups::~PrivateCups() {
    cups_server_.reset();
    stop();
}

void PrivateCups::start() {
    if (socket_.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw std::runtime_error("the temporary folder's path is too long for a socket: " + socket_.string());
    }
    const fs::path conf = dir_ / "conf", cache = dir_ / "cache", state = dir_ / "state", log = dir_ / "log";
    for (const fs::path& p : {conf, spool_ / "tmp", cache, state, log}) fs::create_directories(p);

    // Every path cupsd writes is inside the folder (the printcap's default is machine-wide).
    // When it runs as root it runs its helpers as User, and it repairs the owners and modes of
    // the folders itself. FileDevice allows the queue's file: address; nothing is ever written
    // there since the queue is stopped.
    std::string files = "ServerRoot " + conf.string() + "\nRequestRoot " + spool_.string() + "\nTempDir " +
                        (spool_ / "tmp").string() + "\nCacheDir " + cache.string() + "\nStateDir " + state.string() +
                        "\nPrintcap " + (state / "printcap").string() + "\nAccessLog " + (log / "access_log").string() +
                        "\nErrorLog " + (log / "error_log").string() + "\nPageLog " + (log / "page_log").string() +
                        "\nFileDevice Yes\n";
    if (::geteuid() == 0) files += "User lp\nGroup lp\nSystemGroup root\n";
    write_text(conf / "cups-files.conf", files);

    // The socket is the only listener. Anyone who can reach it may do anything: it is this
    // process's own, in a folder of its own. A job's state is written into the spool as it
    // changes, where the waits for a job see it.
    write_text(conf / "cupsd.conf", "Listen " + socket_.string() + R"(
LogLevel info
MaxLogSize 0
DirtyCleanInterval 0
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
)");

    // Everything the child needs is made before the fork: the test process may have threads.
    const std::string conf_file = (conf / "cupsd.conf").string(), files_file = (conf / "cups-files.conf").string(),
                      out_file = (log / "cupsd.out").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start cupsd: fork failed");
    if (pid_ == 0) {
        // The server goes with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        int null = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null >= 0) ::dup2(null, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf_file.c_str(), "-s", files_file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Through syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    // Its folder goes after it, however the program ends.
    remove_only_after(pid_);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
}

void PrivateCups::wait_until_listening() {
    // cupsd gives no sign when it starts listening; a connection it takes is the sign. The
    // attempts are paced by a wait on its exit, which ends the wait at once when it fails.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("cannot make a socket");
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("cupsd did not listen within a minute:\n" + log_tail());
        }
        pollfd p{pidfd_, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) throw std::runtime_error("cupsd ended on start-up:\n" + log_tail());
    }
}

void PrivateCups::add_queues() {
    const std::string server = "-h " + shell_quote(socket_.string()) + " ";
    const fs::path stopped_ppd = dir_ / "kalvoro-test.ppd", printing_ppd = dir_ / "kalvoro-printing.ppd";
    write_text(stopped_ppd, ppd(STOPPED_FILTER));
    write_text(printing_ppd, ppd(PDF_PRINTER_FILTER));
    run_tool("lpadmin " + server + "-p " + QUEUE + " -E -v file:///dev/null -D 'Kalvoro test printer' -P " +
             shell_quote(stopped_ppd.string()));
    run_tool("lpadmin " + server + "-d " + QUEUE);
    // Without a driver file: CUPS calls it a raw queue.
    run_tool("lpadmin " + server + "-p " + NO_DRIVER + " -E -v file:///dev/null -D 'Kalvoro printer without a driver'");
    // Stopped but accepting: jobs are taken and stay in the spool.
    run_tool(std::string("cupsdisable ") + server + QUEUE);
    run_tool(std::string("cupsdisable ") + server + NO_DRIVER);
    run_tool("lpadmin " + server + "-p " + PRINTING + " -E -v " + shell_quote("file://" + printout_file().string()) +
             " -D 'Kalvoro printing test printer' -o printer-error-policy=abort-job -P " +
             shell_quote(printing_ppd.string()));
    // As root, cupsd runs the filters as its User, who must reach the spool's files inside the
    // folders of this test program; listing them is not needed.
    if (::geteuid() == 0) {
        for (fs::path p = dir_.path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if ((fs::status(p).permissions() & fs::perms::others_exec) != fs::perms::none) break;
            fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
        }
    }
}

void PrivateCups::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a server held by a test ends too
    // A server that does not end on its own within the limit is killed; the limit only stops a hang.
    pollfd p{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || ::poll(&p, 1, 30000) <= 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = -1;
    pidfd_ = -1;
}

std::vector<fs::path> PrivateCups::spooled_documents() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(spool_)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 1 && name[0] == 'd' && entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A job's documents are complete in the spool when the server has it pending (or held for a
// reason other than documents still to come): cupsd receives a document whole into a file of its
// own before it handles the request, moves it into the spool as d<job>-<document>, and only then
// changes the job's state; it handles one request at a time, so a state that a query sees follows
// every document that state depends on. The queue is stopped, so a job goes no further.
std::vector<SpooledJob> PrivateCups::complete_jobs(const std::string& queue) const {
    std::vector<JobState> states;
    try {
        states = job_states(socket_, queue);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what() + std::string(":\n") + log_tail());
    }
    std::vector<SpooledJob> out;
    for (const JobState& s : states) {
        const bool complete = s.state == IPP_JSTATE_PENDING || (s.state == IPP_JSTATE_HELD && !s.incoming);
        if (!complete) continue;
        SpooledJob job{s.id, {}};
        for (int n = 1; n <= s.documents; ++n) job.documents.push_back(spool_ / document_name(s.id, n));
        out.push_back(std::move(job));
    }
    return out;
}

bool PrivateCups::wait_in_spool(std::chrono::seconds limit, int give_up, const std::string& what,
                                const std::function<bool()>& found) {
    // Every step of a job's arrival, and its end, adds or changes a file in the spool: the wait
    // wakes on those and asks the server again. The watch is set before the first question, so
    // no step goes unseen.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, spool_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        if (watch >= 0) ::close(watch);
        ADD_FAILURE() << "cannot watch the spool folder " << spool_;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool done = false;
    for (;;) {
        try {
            if ((done = found())) break;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << what << " within " << limit.count() << " s; the server's log:\n" << log_tail();
            break;
        }
        pollfd p[3] = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}, {give_up, POLLIN, 0}};
        if (::poll(p, 3, static_cast<int>(left.count())) > 0 && (p[1].revents & POLLIN)) {
            ADD_FAILURE() << "the private CUPS server ended:\n" << log_tail();
            break;
        }
        if (p[2].revents & POLLIN) break;
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
    ::close(watch);
    return done;
}

std::optional<SpooledJob> PrivateCups::wait_for_job(std::chrono::seconds limit, int give_up, const std::string& queue) {
    std::optional<SpooledJob> found;
    wait_in_spool(limit, give_up, "no new job was complete in the spool of " + queue, [&] {
        std::vector<SpooledJob> jobs = complete_jobs(queue);
        std::lock_guard lock(mutex_);
        auto it = std::find_if(jobs.begin(), jobs.end(), [this](const SpooledJob& j) { return j.id > last_job_; });
        if (it == jobs.end()) return false;
        last_job_ = it->id;
        found = std::move(*it);
        return true;
    });
    return found;
}

std::optional<Printout> PrivateCups::wait_for_printout(std::chrono::seconds limit, int give_up) {
    std::optional<JobState> ended;
    wait_in_spool(limit, give_up, std::string("no new job on ") + PRINTING + " went through CUPS's filters (pdftopdf)", [&] {
        std::vector<JobState> states = job_states(socket_, PRINTING);
        std::lock_guard lock(mutex_);
        auto it = std::find_if(states.begin(), states.end(), [this](const JobState& j) { return j.id > last_job_; });
        if (it == states.end() || it->state < IPP_JSTATE_STOPPED) return false;
        last_job_ = it->id;
        ended = *it;
        return true;
    });
    if (!ended) return std::nullopt;
    if (ended->state != IPP_JSTATE_COMPLETED) {
        ADD_FAILURE() << "job " << ended->id << " on " << PRINTING << " ended " << ippEnumString("job-state", ended->state)
                      << " and printed nothing; the server's log:\n" << log_tail();
        return std::nullopt;
    }
    return Printout{ended->id, read_bytes(printout_file())};
}

std::vector<SpooledJob> PrivateCups::skip_jobs() {
    std::vector<SpooledJob> jobs = complete_jobs();
    std::lock_guard lock(mutex_);
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [this](const SpooledJob& j) { return j.id <= last_job_; }),
               jobs.end());
    if (!jobs.empty()) last_job_ = jobs.back().id;
    return jobs;
}

std::string PrivateCups::log_tail() const {
    std::string log = read_bytes(dir_ / "log" / "error_log") + read_bytes(dir_ / "log" / "cupsd.out");
    constexpr std::size_t KEEP = 4000;
    return log.size() > KEEP ? log.substr(log.size() - KEEP) : log;
}

std::map<std::string, std::string> PrivateCups::job_attributes(int job) const {
    http_t* http = httpConnect2(socket_.c_str(), ippPort(), nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
    if (!http) throw std::runtime_error("cannot reach the private CUPS server:\n" + log_tail());
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = std::string("ipp://localhost/printers/") + QUEUE;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(http, request, "/");
    const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
    const std::string error = cupsLastErrorString() ? cupsLastErrorString() : "";
    std::map<std::string, std::string> out;
    for (ipp_attribute_t* a = ok ? ippFirstAttribute(response) : nullptr; a; a = ippNextAttribute(response)) {
        if (ippGetGroupTag(a) != IPP_TAG_JOB || !ippGetName(a)) continue;
        char value[2048];
        ippAttributeString(a, value, sizeof value);
        out[ippGetName(a)] = value;
    }
    ippDelete(response);
    httpClose(http);
    if (!ok) throw std::runtime_error("the private CUPS server did not give job " + std::to_string(job) + ": " + error);
    return out;
}

void PrivateCups::accept_jobs(bool accept) const {
    run_tool(std::string(accept ? "cupsaccept" : "cupsreject") + " -h " + shell_quote(socket_.string()) + " " + QUEUE);
}

void PrivateCups::hold(bool held) const {
    if (pid_ > 0) ::kill(pid_, held ? SIGSTOP : SIGCONT);
}

namespace {

class PrintEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_.emplace();
        try {
            server_ = std::make_unique<PrivateCups>();
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }
    void TearDown() override {
        server_.reset();
        home_.reset();
    }
    static inline std::unique_ptr<PrivateCups> server_;
    static inline std::string error_;

private:
    std::optional<SandboxHome> home_;
};

}  // namespace

::testing::Environment* print_environment() { return new PrintEnvironment; }

PrivateCups* PrivateCups::program() {
    if (!PrintEnvironment::server_) {
        ADD_FAILURE() << "the private CUPS server did not start: "
                      << (PrintEnvironment::error_.empty() ? "the print tests' environment is not set up"
                                                           : PrintEnvironment::error_);
    }
    return PrintEnvironment::server_.get();
}

}  // namespace testsupport
