#pragma once
// A CUPS server of the test process's own, with one queue that keeps what is printed to it, so
// that print tests can read back what GTK's print dialog sent.

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace testsupport {

// A job held by the private server, its document files in the order they were sent.
struct SpooledJob {
    int id = 0;
    std::vector<std::filesystem::path> documents;
};

// A job the private server's printing queue has printed: what the printer was sent, as a copy of
// the device's file.
struct Printout {
    int id = 0;
    std::string pdf;
};

// A private cupsd run by this process: configuration, spool, cache, state and logs in a
// temporary folder, reachable only through a Unix socket there (no TCP port), so test processes
// running side by side each have their own. Its queue QUEUE is the default destination, A4 by
// default (Letter too, both orientations), accepting jobs but stopped, so that every job stays in
// the spool with its document as sent; NO_DRIVER is the same without a driver file (PPD).
// PRINTING has QUEUE's driver file but for a printer that takes PDF as CUPS's own filters make it
// (cups-filters' pdftopdf, which makes the job's options), and it prints into a file of the server.
//
// While the object lives, CUPS_SERVER points at its socket, for the CUPS clients of this process
// and its children (GTK's CUPS print backend, the web view's processes). libcups reads the
// variable once per thread, on first use and keeps it for the thread's life: one server serves the
// whole test program, started by print_environment() before the first test. The server ends with
// the thread that made it (so that it cannot outlive a crashed test): the main thread.
class PrivateCups {
public:
    static constexpr const char* QUEUE = "kalvoro-test";
    static constexpr const char* NO_DRIVER = "kalvoro-no-driver";
    static constexpr const char* PRINTING = "kalvoro-printing";

    // Starts the server and sets up the queue; throws std::runtime_error (with the server's log)
    // when that fails.
    PrivateCups();
    // Stops the server and restores CUPS_SERVER.
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& spool() const { return spool_; }

    // The document files in the spool now, of every job, complete or still arriving.
    std::vector<std::filesystem::path> spooled_documents() const;

    // The jobs on a stopped queue whose documents are complete in the spool, oldest first.
    std::vector<SpooledJob> complete_jobs(const std::string& queue = QUEUE) const;

    // Waits until a job on a stopped queue newer than every job this returned before is complete
    // and returns it; nullopt (with a test failure saying why) when none is by `limit` or the
    // server is gone. It blocks the calling thread: while a print of this process is still being
    // sent, call it from a thread other than GTK's main thread, which does the sending.
    // It also gives up (without a failure) once `give_up`, a file descriptor, is readable.
    std::optional<SpooledJob> wait_for_job(std::chrono::seconds limit = std::chrono::seconds(60), int give_up = -1,
                                           const std::string& queue = QUEUE);

    // Likewise for PRINTING: waits until its next job has printed and returns what the printer was
    // sent; nullopt, with a failure naming the job's end and the filters' log, when it did not print.
    std::optional<Printout> wait_for_printout(std::chrono::seconds limit = std::chrono::seconds(120), int give_up = -1);

    // The complete jobs that wait_for_job has not returned, which it then never returns.
    std::vector<SpooledJob> skip_jobs();

    // The end of the server's error log, for failure messages.
    std::string log_tail() const;

    // A job's attributes as the queue holds them (Get-Job-Attributes), each value as text
    // (several values joined by ","; a range as "2-3"), keyed by the attribute's name.
    std::map<std::string, std::string> job_attributes(int job) const;

    // Whether the queue takes jobs (cupsaccept, cupsreject); throws when the server refuses.
    void accept_jobs(bool accept) const;

    // Holds the server's process where it is (SIGSTOP), so that it takes connections and answers
    // nothing, as a server that hangs; or lets it go on (SIGCONT).
    void hold(bool held) const;

    // The server of this program (print_environment()); nullptr, with a failure of the current
    // test saying why, when it did not start.
    static PrivateCups* program();

private:
    void start();
    void wait_until_listening();
    void add_queues();
    std::filesystem::path printout_file() const { return dir_ / "printout.pdf"; }
    // Calls `found` on every change in the spool until it is true; false (with a failure saying
    // that `what` did not happen) when that is not by `limit` or the server ends, or (without one)
    // once `give_up` is readable.
    bool wait_in_spool(std::chrono::seconds limit, int give_up, const std::string& what,
                       const std::function<bool()>& found);
    void stop();

    TempDir dir_;
    std::filesystem::path socket_, spool_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<EnvOverride> cups_server_;
    std::mutex mutex_;
    int last_job_ = 0;
};

// The print tests' environment, for the whole program: one home (GTK keeps the first it sees,
// and the print dialog writes the recent files there) and the private CUPS server.
::testing::Environment* print_environment();

}  // namespace testsupport
