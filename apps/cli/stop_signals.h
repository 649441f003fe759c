// Stop signals (SIGINT, SIGTERM, SIGHUP) in a process that runs the
// run-time, whose pool starts threads of its own.
//
// A signal blocked only in the thread that writes a file still reaches the
// process through any other thread and ends it mid-write. So the signals are
// blocked in the process's first thread before any other exists (every later
// thread inherits the mask) and taken by one thread that waits for them. On
// a signal that thread waits for the uninterrupted sections in progress (a
// file being written and renamed, standin/platform/platform.h), lets no new
// one begin, says its last words and ends the process as the signal would.
#pragma once

#include <functional>

namespace wd::cli {

// Call while the process has a single thread. last_words(signal) runs on
// the signal thread once no section is open, just before the process ends.
void take_stop_signals(std::function<void(int)> last_words = {});

// Called where the process would end by itself (a command's work is done):
// returns at once unless a stop signal has arrived, and otherwise waits for
// the signal thread to end the process, so that a signal taken during the
// last section is still reported and ends the process as it should, instead
// of losing the race against a normal exit.
void end_unless_stopped();

// "SIGINT", "SIGTERM", "SIGHUP".
const char* stop_signal_name(int sig);

}  // namespace wd::cli
