#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace report {
namespace {

// Atomic rather than volatile sig_atomic_t: worker threads poll it too. Lock-free, so the
// handler may store it.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Written only outside the handler, read inside it: a path is published by setting the flag last.
char pendingPath[4096];
std::atomic<bool> pendingSet{false};

void onSignal(int sig) {
    int none = 0;
    caught.compare_exchange_strong(none, sig);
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

bool interrupted() { return caught.load() != 0; }

int interruptSignal() { return caught.load(); }

void setPendingTemporary(const char* path) {
    pendingSet.store(false);
    if (path == nullptr || std::strlen(path) >= sizeof pendingPath) return;
    std::strcpy(pendingPath, path);
    pendingSet.store(true);
}

}  // namespace report
