#include "apps/cli/worker_pool.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apps/cli/stop_signals.h"
#include "standin/platform/platform.h"

namespace wd::cli {

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : stop_signals) sigaddset(&s, sig);
    return s;
}

volatile std::sig_atomic_t received = 0;

bool is_stop_signal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

// Whether a stop signal has come (taken, or waiting while blocked).
bool stop_is_pending() {
    if (received != 0) return true;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int sig : stop_signals)
        if (sigismember(&pending, sig)) return true;
    return false;
}

extern "C" void on_stop_signal(int sig) {
    if (received == 0) received = sig;
}

// --- reports on the wire: a 4-byte length, then the fields in order.

class Writer {
public:
    template <typename T>
    void put(const T& v) {
        const auto* p = reinterpret_cast<const char*>(&v);
        bytes_.append(p, sizeof v);
    }
    void put_string(const std::string& s) {
        put(static_cast<std::uint32_t>(s.size()));
        bytes_.append(s);
    }
    std::string framed() const {
        std::string out;
        const auto n = static_cast<std::uint32_t>(bytes_.size());
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        out.append(bytes_);
        return out;
    }

private:
    std::string bytes_;
};

class Reader {
public:
    explicit Reader(const std::string& b) : b_(b) {}
    template <typename T>
    bool get(T& v) {
        if (b_.size() - pos_ < sizeof v) return false;
        std::memcpy(&v, b_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool get_string(std::string& s) {
        std::uint32_t n = 0;
        if (!get(n) || b_.size() - pos_ < n) return false;
        s.assign(b_.data() + pos_, n);
        pos_ += n;
        return true;
    }

private:
    const std::string& b_;
    std::size_t pos_ = 0;
};

std::string encode(const JobReport& r) {
    Writer w;
    w.put(static_cast<std::uint64_t>(r.index));
    w.put(static_cast<std::uint8_t>(r.ok));
    w.put(static_cast<std::uint8_t>(r.fatal));
    w.put(r.seconds);
    w.put(static_cast<std::uint8_t>(r.has_quality));
    w.put(r.psnr_in);
    w.put(r.ssim_in);
    w.put(r.psnr_out);
    w.put(r.ssim_out);
    w.put_string(r.error);
    w.put(r.noise);
    w.put(static_cast<std::int32_t>(r.levels));
    w.put_string(r.levels_reason);
    w.put_string(r.notes);
    w.put_string(r.noise_model);
    w.put(r.gain);
    w.put(r.offset);
    w.put(r.read_sigma);
    return w.framed();
}

std::optional<JobReport> decode(const std::string& body) {
    Reader rd(body);
    JobReport r;
    std::uint64_t index = 0;
    std::uint8_t ok = 0, fatal = 0, q = 0;
    std::int32_t levels = 0;
    if (!rd.get(index) || !rd.get(ok) || !rd.get(fatal) || !rd.get(r.seconds) || !rd.get(q) || !rd.get(r.psnr_in) ||
        !rd.get(r.ssim_in) || !rd.get(r.psnr_out) || !rd.get(r.ssim_out) || !rd.get_string(r.error) ||
        !rd.get(r.noise) || !rd.get(levels) || !rd.get_string(r.levels_reason) || !rd.get_string(r.notes) ||
        !rd.get_string(r.noise_model) || !rd.get(r.gain) || !rd.get(r.offset) || !rd.get(r.read_sigma))
        return std::nullopt;
    r.levels = levels;
    r.index = static_cast<std::size_t>(index);
    r.ok = ok != 0;
    r.fatal = fatal != 0;
    r.has_quality = q != 0;
    return r;
}

// Whole reads and writes on a pipe. read_full returns the bytes read, which
// is short only at end of file or on an error.
std::size_t read_full(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = ::read(fd, p + got, n - got);
        if (k > 0) {
            got += static_cast<std::size_t>(k);
        } else if (k == 0) {
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return got;
}

bool write_full(int fd, const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        return "the worker process was killed by signal " + std::to_string(sig) +
               (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "the worker process ended early with status " + std::to_string(WEXITSTATUS(status));
    return "the worker process ended early";
}

struct Worker {
    pid_t pid = -1;
    int jobs_fd = -1;     // parent writes job numbers
    int reports_fd = -1;  // parent reads reports
    std::optional<std::size_t> job;
};

// Held from the moment a job's result file is begun until its report has
// gone to the parent.
std::optional<platform::UninterruptedSection> reporting;

[[noreturn]] void worker_main(int jobs_fd, int reports_fd, pid_t parent, const sigset_t& mask, const PoolHooks& hooks) {
    std::signal(SIGPIPE, SIG_DFL);
    // The stop signals stay blocked (as the parent had them at the fork) and
    // go to a thread of their own, before the run-time starts any other.
    sigset_t blocked = mask;
    for (int sig : stop_signals) sigaddset(&blocked, sig);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    std::signal(SIGTERM, SIG_DFL);  // how the parent stops its workers, even where the tool ignores it
    take_stop_signals();
    // A worker must not outlive its parent (killed with SIGKILL, say).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);

    for (;;) {
        std::uint64_t index = 0;
        std::uint32_t length = 0;
        if (read_full(jobs_fd, &index, sizeof index) != sizeof index) break;
        if (read_full(jobs_fd, &length, sizeof length) != sizeof length) break;
        std::string data(length, '\0');
        if (read_full(jobs_fd, data.data(), length) != length) break;
        JobReport r;
        try {
            r = hooks.run(static_cast<std::size_t>(index), data);
        } catch (const std::exception& e) {
            r = JobReport{};
            r.error = e.what();
        } catch (...) {
            r = JobReport{};
            r.error = "unknown error";
        }
        r.index = static_cast<std::size_t>(index);
        const std::string msg = encode(r);
        const bool sent = write_full(reports_fd, msg.data(), msg.size());
        reporting.reset();
        if (!sent) break;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

class Pool {
public:
    Pool(std::size_t count, std::size_t workers, const PoolHooks& hooks)
        : hooks_(hooks), wanted_(workers == 0 ? 1 : workers), prepared_(count, false), data_(count) {
        for (std::size_t i = 0; i < count; ++i) pending_.push_back(i);
    }

    PoolOutcome run() {
        const sigset_t stops = stop_set();
        sigprocmask(SIG_BLOCK, &stops, &mask_);
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: ppoll must return on a signal
        // A signal the tool was started ignoring (nohup) stays ignored.
        struct sigaction old[std::size(stop_signals)];
        for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
            sigaction(stop_signals[i], nullptr, &old[i]);
            if (old[i].sa_handler != SIG_IGN) sigaction(stop_signals[i], &sa, nullptr);
        }
        struct sigaction ignore {
        }, old_pipe{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_pipe);
        received = 0;

        PoolOutcome outcome = loop();

        for (std::size_t i = 0; i < std::size(stop_signals); ++i) sigaction(stop_signals[i], &old[i], nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
        received = 0;
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
        return outcome;
    }

private:
    PoolOutcome loop() {
        PoolOutcome outcome;
        while (workers_.size() < wanted_ && workers_.size() < pending_.size()) {
            if (!spawn()) break;
        }
        if (workers_.empty()) fail_pending("cannot start a worker process (" + std::string(std::strerror(errno)) + ")");
        for (std::size_t w = 0; w < workers_.size(); ++w) dispatch(w);

        sigset_t wait_mask = mask_;
        for (int sig : stop_signals) sigdelset(&wait_mask, sig);
        while (!workers_.empty()) {
            std::vector<pollfd> fds;
            for (const Worker& w : workers_) fds.push_back({w.reports_fd, POLLIN, 0});
            const int n = ::ppoll(fds.data(), fds.size(), nullptr, &wait_mask);
            if (received != 0) {
                outcome.signal = received;
                stop_all();
                release_prepared_pending();
                return outcome;
            }
            if (n < 0) continue;
            // From the back, so erasing a dead worker leaves earlier indices valid.
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                if (!receive(i)) bury(i);
            }
            for (std::size_t w = 0; w < workers_.size(); ++w)
                if (!workers_[w].job) dispatch(w);
        }
        // A stop signal still pending (its workers ended of it first).
        if (received == 0) {
            const sigset_t stops = stop_set();
            const timespec now{0, 0};
            if (const int sig = ::sigtimedwait(&stops, nullptr, &now); sig > 0) received = sig;
        }
        if (received != 0) outcome.signal = received;
        outcome.aborted = aborted_;
        release_prepared_pending();
        return outcome;
    }

    // Jobs prepared for a worker that was gone before it took them.
    void release_prepared_pending() {
        for (std::size_t j : pending_)
            if (prepared_[j]) release(j);
        pending_.clear();
    }

    bool spawn() {
        int jobs[2], reports[2];
        if (::pipe2(jobs, O_CLOEXEC) != 0) return false;
        if (::pipe2(reports, O_CLOEXEC) != 0) {
            ::close(jobs[0]);
            ::close(jobs[1]);
            return false;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int e = errno;
            for (int fd : {jobs[0], jobs[1], reports[0], reports[1]}) ::close(fd);
            errno = e;
            return false;
        }
        if (pid == 0) {
            for (const Worker& w : workers_) {
                ::close(w.jobs_fd);
                ::close(w.reports_fd);
            }
            ::close(jobs[1]);
            ::close(reports[0]);
            worker_main(jobs[0], reports[1], parent, mask_, hooks_);
        }
        ::close(jobs[0]);
        ::close(reports[1]);
        workers_.push_back({pid, jobs[1], reports[0], std::nullopt});
        return true;
    }

    // Hands worker w its next job; with none left, closes its job pipe so it
    // ends once idle.
    void dispatch(std::size_t w) {
        Worker& wk = workers_[w];
        if (wk.job || wk.jobs_fd < 0) return;
        while (!pending_.empty() && !aborted_) {
            const std::size_t j = pending_.front();
            if (!prepared_[j]) {
                try {
                    if (hooks_.prepare) data_[j] = hooks_.prepare(j);
                    prepared_[j] = true;
                } catch (const std::exception& e) {
                    pending_.pop_front();
                    JobReport r;
                    r.index = j;
                    r.error = e.what();
                    hooks_.finished(r);
                    continue;
                }
            }
            std::string msg;
            const auto index = static_cast<std::uint64_t>(j);
            const auto length = static_cast<std::uint32_t>(data_[j].size());
            msg.append(reinterpret_cast<const char*>(&index), sizeof index);
            msg.append(reinterpret_cast<const char*>(&length), sizeof length);
            msg.append(data_[j]);
            if (!write_full(wk.jobs_fd, msg.data(), msg.size())) {
                // The worker is gone; its report pipe will say so and the
                // job goes to another one.
                ::close(wk.jobs_fd);
                wk.jobs_fd = -1;
                return;
            }
            pending_.pop_front();
            wk.job = j;
            return;
        }
        ::close(wk.jobs_fd);
        wk.jobs_fd = -1;
    }

    // Reads one report from worker i; false when the worker has ended.
    bool receive(std::size_t i) {
        Worker& wk = workers_[i];
        std::uint32_t n = 0;
        if (read_full(wk.reports_fd, &n, sizeof n) != sizeof n) return false;
        std::string body(n, '\0');
        if (read_full(wk.reports_fd, body.data(), n) != n) return false;
        std::optional<JobReport> r = decode(body);
        if (!r || !wk.job || r->index != *wk.job) return false;
        wk.job.reset();
        if (r->fatal) aborted_ = true;
        hooks_.finished(*r);
        release(r->index);
        return true;
    }

    // Reaps worker i, fails the job it had, and starts a replacement while
    // jobs remain.
    void bury(std::size_t i) {
        Worker wk = workers_[i];
        workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
        if (wk.jobs_fd >= 0) ::close(wk.jobs_fd);
        ::close(wk.reports_fd);
        int status = 0;
        while (::waitpid(wk.pid, &status, 0) < 0 && errno == EINTR) {}
        // A worker ended by the stop signal its whole process group got
        // (Ctrl-C) before this process took its own: the run is being
        // stopped, the job did not fail.
        if (WIFSIGNALED(status) && is_stop_signal(WTERMSIG(status)) && stop_is_pending()) {
            if (wk.job) release(*wk.job);
            return;
        }
        if (wk.job) {
            JobReport r;
            r.index = *wk.job;
            r.error = describe_exit(status);
            r.worker_died = true;
            hooks_.finished(r);
            release(*wk.job);
        }
        if (!pending_.empty() && !aborted_ && workers_.size() < wanted_) {
            if (spawn()) {
                dispatch(workers_.size() - 1);
            } else if (workers_.empty()) {
                fail_pending("cannot start a worker process (" + std::string(std::strerror(errno)) + ")");
            }
        }
    }

    void fail_pending(const std::string& why) {
        while (!pending_.empty()) {
            const std::size_t j = pending_.front();
            pending_.pop_front();
            JobReport r;
            r.index = j;
            r.error = why;
            hooks_.finished(r);
            if (prepared_[j]) release(j);
        }
    }

    // Interrupted: every worker is signalled and waited for before the jobs
    // in progress are released, so nothing is still writing into their files.
    // A worker that was writing a result finishes it and reports it first.
    void stop_all() {
        for (const Worker& w : workers_) ::kill(w.pid, SIGTERM);
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            Worker& w = workers_[i];
            if (w.jobs_fd >= 0) ::close(w.jobs_fd);
            w.jobs_fd = -1;
            while (w.job && receive(i)) {}
            ::close(w.reports_fd);
            int status = 0;
            while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {}
        }
        for (Worker& w : workers_)
            if (w.job) release(*w.job);
        workers_.clear();
    }

    void release(std::size_t j) {
        if (hooks_.release) hooks_.release(j);
    }

    const PoolHooks& hooks_;
    std::size_t wanted_;
    std::vector<bool> prepared_;
    std::vector<std::string> data_;
    std::deque<std::size_t> pending_;
    std::vector<Worker> workers_;
    sigset_t mask_{};
    bool aborted_ = false;
};

}  // namespace

PoolOutcome run_pool(std::size_t count, std::size_t workers, const PoolHooks& hooks) {
    if (count == 0) return {};
    Pool pool(count, workers, hooks);
    return pool.run();
}

void keep_until_reported() {
    if (!reporting) reporting.emplace();
}

}  // namespace wd::cli
