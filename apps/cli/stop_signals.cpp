#include "apps/cli/stop_signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "standin/platform/platform.h"

namespace wd::cli {

namespace {
std::atomic<bool> taking{false}, stopping{false};
sigset_t taken;
}  // namespace

void take_stop_signals(std::function<void(int)> last_words) {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the process was told to ignore (nohup, a background job)
        // stays ignored: blocked, it would be kept for sigwait instead.
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;
        std::signal(sig, SIG_DFL);
        sigaddset(&stops, sig);
    }
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    taken = stops;
    taking = true;
    std::thread([stops, words = std::move(last_words)] {
        int sig = 0;
        while (sigwait(&stops, &sig) != 0) {}
        stopping = true;
        platform::note_stop_requested();
        // Held until the process is gone: the sections in progress end first.
        platform::uninterrupted_sections().lock();
        if (words) words(sig);
        std::fflush(stdout);
        std::fflush(stderr);
        // End as the signal would, so the parent sees which one it was.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        std::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }).detach();
}

void end_unless_stopped() {
    if (!taking) return;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    bool arrived = stopping;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&taken, sig) && sigismember(&pending, sig)) arrived = true;
    if (!arrived) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the signal thread ends the process
}

const char* stop_signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

}  // namespace wd::cli
