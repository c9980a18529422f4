// SPDX-License-Identifier: Zlib
// What the tools do on SIGINT, SIGTERM and SIGHUP while they write: the one
// unfinished file (a temporary name beside the final one, which a finished
// file takes by a rename) is removed, a line on standard error says so, and
// the tool exits with 128 plus the signal (130 for SIGINT). A file that was
// finished keeps its name.
//
// The handler does only what is async-signal-safe: unlinkat() of a folder
// descriptor and a name recorded beforehand, write() of texts composed
// beforehand, and _exit(). The record is changed only while the three
// signals are held back (HeldSignals), so that the handler never sees it
// half-written, and a file is made and recorded, or renamed and forgotten,
// as one step.
#pragma once

#include <cstdint>
#include <string>

namespace mpqtool {

// Installs the handlers; `tool` ("mpqhost") opens the message.
void interrupt_install(const char *tool);

// Holds the three signals back for its lifetime; one that came meanwhile
// is handled when it ends.
struct HeldSignals {
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;
};

// From now on a signal removes `name` in the folder `dirfd` (AT_FDCWD for
// a path) and names it as `shown`. Call it with the signals held.
void interrupt_arm(int dirfd, const std::string &name, const std::string &shown);
// Nothing to remove any more. Call it with the signals held.
void interrupt_disarm();

// A hook for the tests alone, so that a signal comes at a known point:
// with MPQ_TOOLS_TEST_STALL=N in the environment, the first call whose
// `done` reaches N writes "stalled\n" to standard error and waits for a
// signal. Does nothing otherwise.
void interrupt_test_stall(uint64_t done);

} // namespace mpqtool
