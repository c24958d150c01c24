/*
 * Checks on the way out that everything sent to standard output was really written, turning a lost
 * write into a failing exit code.
 */
#include "stdout_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace report {

int finishStdout(const char* program, int code) {
    std::cout.flush();
    errno = 0;
    bool ok = !std::cout.bad() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    int err = errno;
    // A close error counts only when flushing succeeded, so the first errno is the one reported.
    if (std::fclose(stdout) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return code;
    std::fprintf(stderr, "%s: write error on standard output: %s\n", program,
                 err != 0 ? std::strerror(err) : "unknown error");
    return code == 0 ? 2 : code;
}

}  // namespace report
