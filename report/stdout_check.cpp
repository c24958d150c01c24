#include "stdout_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace report {
namespace {
// The reason of the first failed flush: stdio keeps only its error flag, not why.
int firstErrno = 0;
}  // namespace

void flushStdout() {
    errno = 0;
    std::cout.flush();
    if ((std::fflush(stdout) != 0 || std::cout.bad()) && firstErrno == 0) firstErrno = errno;
}

int finishStdout(const char* program, int code) {
    // The stream flushes standard output itself (it shares stdio's buffer), so its errno counts too.
    errno = 0;
    std::cout.flush();
    bool ok = !std::cout.bad() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    int err = errno;
    if (std::fclose(stdout) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return code;
    if (err == 0) err = firstErrno;
    std::fprintf(stderr, "%s: write error on standard output: %s\n", program,
                 err != 0 ? std::strerror(err) : "unknown error");
    return code == 0 ? 2 : code;
}

}  // namespace report
