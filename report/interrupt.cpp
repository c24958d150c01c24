#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace report {
namespace {

volatile sig_atomic_t caught = 0;
// Written only outside the handler, read inside it: a path is published by setting the flag last.
char pendingPath[4096];
std::atomic<bool> pendingSet{false};

void onSignal(int sig) {
    if (caught == 0) caught = sig;
    if (pendingSet.load()) unlink(pendingPath);
}

}  // namespace

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return caught != 0; }

int interruptSignal() { return caught; }

void setPendingTemporary(const char* path) {
    pendingSet.store(false);
    if (path == nullptr || std::strlen(path) >= sizeof pendingPath) return;
    std::strcpy(pendingPath, path);
    pendingSet.store(true);
}

}  // namespace report
