// gputuner --check: the host against the expected state in force, as one line or one JSON
// document and an exit code. Reads only; never writes PCI configuration. A watchdog ends a check
// that hangs (a stuck setpci, a file that never ends) as unknown, metrics file included.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "atomic_file.h"
#include "gputuner.h"
#include "interrupt.h"

namespace {

using report::Status;

// Expected-state files are a few lines; anything larger is not one.
constexpr size_t kExpectLimit = 64 * 1024;

// What the watchdog does, prepared before it is armed, since a signal handler may only call
// async-signal-safe functions: write the line, put the prepared metrics file in place, exit.
std::string g_timeoutText;
int g_timeoutCode = 2;
int g_outFd = STDOUT_FILENO;
char g_promTemp[PATH_MAX] = "";
char g_promTarget[PATH_MAX] = "";

void onTimeout(int) {
    ssize_t ignored = write(g_outFd, g_timeoutText.data(), g_timeoutText.size());
    (void)ignored;
    if (g_promTemp[0] && rename(g_promTemp, g_promTarget) != 0) unlink(g_promTemp);
    _exit(g_timeoutCode);
}

std::string render(const CheckOptions& options, const TunerReport& r) {
    if (!options.json) return *r.checkLine + "\n";
    return tunerDocument(r, options.version).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

TunerReport unknownReport(const CheckOptions& options, const std::string& reason) {
    TunerReport r;
    r.mode = "check";
    r.status = Status::Unknown;
    r.checkLine = unknownLine(reason);
    r.error = reason;
    r.remedies = options.remedies;
    return r;
}

void dropTimeoutMetrics() {
    if (!g_promTemp[0]) return;
    report::setPendingTemporary(nullptr);
    unlink(g_promTemp);
    g_promTemp[0] = '\0';
}

// The metrics of a timed-out check, written now beside the target so the watchdog only has to
// rename them into place. Skipped for a target the atomic writer would refuse.
void prepareTimeoutMetrics(const CheckOptions& options, const TunerReport& timedOut) {
    dropTimeoutMetrics();
    if (options.promFile.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = options.promFile;
    if (fs::is_symlink(target, ec)) target = fs::canonical(target, ec);
    if (ec || (fs::exists(target, ec) && !fs::is_regular_file(target, ec))) return;
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".timeout." + std::to_string(getpid()));
    std::string error;
    if (temp.string().size() >= PATH_MAX ||
        !report::writeFileAtomically(temp.string(), report::renderMetrics(tunerMetrics(timedOut)), &error))
        return;
    std::strcpy(g_promTemp, temp.c_str());
    std::strcpy(g_promTarget, target.c_str());
    report::setPendingTemporary(g_promTemp);
}

void armWatchdog(const CheckOptions& options, int seconds) {
    alarm(0);
    const TunerReport r = unknownReport(options, "check timed out after " + std::to_string(seconds) + " s");
    g_timeoutText = render(options, r);
    g_timeoutCode = report::exitCode(Status::Unknown, options.exitCodes);
    prepareTimeoutMetrics(options, r);
    // Close-on-exec, so a hung setpci does not hold our standard output open after we end.
    if (g_outFd == STDOUT_FILENO) {
        g_outFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (g_outFd < 0) g_outFd = STDOUT_FILENO;
    }
    struct sigaction action {};
    action.sa_handler = onTimeout;
    sigaction(SIGALRM, &action, nullptr);
    alarm(static_cast<unsigned>(seconds));
}

int finish(const CheckOptions& options, const TunerReport& r, int code) {
    alarm(0);
    dropTimeoutMetrics();
    std::fputs(render(options, r).c_str(), stdout);
    std::fflush(stdout);
    // A metrics file that cannot be written is told on standard error; the check's verdict stands.
    if (!options.promFile.empty()) report::writeMetrics(options.promFile, tunerMetrics(r), "gputuner");
    return code;
}

int finish(const CheckOptions& options, const TunerReport& r) {
    return finish(options, r, report::exitCode(r.status, options.exitCodes));
}

}  // namespace

bool loadExpectations(HostAccess& host, const std::string& configFile, Expectations* out, bool* given,
                      std::string* error) {
    *given = false;
    std::string path = configFile;
    if (path.empty()) {
        if (!host.fileExists(host.defaultExpectFile())) return true;
        path = host.defaultExpectFile();
    }
    std::string reason;
    const std::optional<std::string> text = host.readSmallFile(path, kExpectLimit, &reason);
    if (!text) {
        *error = "cannot read " + path + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    std::string parseError;
    if (!parseExpectations(*text, out, &parseError)) {
        *error = path + " " + parseError;
        return false;
    }
    *given = true;
    return true;
}

TunerReport checkHost(HostAccess& host, const CheckOptions& options, const Expectations& expect,
                      bool expectationsGiven) {
    TunerReport r;
    r.mode = "check";
    r.remedies = options.remedies;
    r.aer = true;
    r.state = scanHost(host, {.enable = false, .boards = false, .lspci = false});
    r.findings = judge(r.state, expect);
    r.status = overallStatus(r.state, r.findings);
    const bool noGpu = r.state.gpus.empty() && r.state.offline.empty();
    if (noGpu && expect.gpus == 0) {
        r.status = Status::Ok;
        r.checkLine = "OK: 0 GPUs, as expected";
    } else if (noGpu && expectationsGiven && !expect.gpus) {
        // A node whose expected state asks for no GPU (a CPU node of a mixed cluster) is healthy.
        r.status = Status::Ok;
        r.checkLine = "OK: no Quelvan GPU found, none expected";
    } else {
        r.checkLine = checkLine(r.state, r.findings, expect.linkAtCapability);
    }
    if (noGpu && r.status == Status::Unknown) r.error = "no Quelvan GPU found";
    return r;
}

int runCheck(HostAccess& host, const CheckOptions& options) {
    Expectations expect;
    // Armed before the expected state is read, so no file can hold the check up.
    armWatchdog(options, expect.timeoutSeconds);
    bool given = false;
    std::string error;
    if (!loadExpectations(host, options.configFile, &expect, &given, &error))
        return finish(options, unknownReport(options, error));
    if (!host.isRoot()) return finish(options, unknownReport(options, "requires root privileges"));
    if (!host.programOnPath("setpci")) return finish(options, unknownReport(options, "setpci not found, install pciutils"));
    armWatchdog(options, expect.timeoutSeconds);
    TunerReport r = checkHost(host, options, expect, given);
    // Enumeration messages are not part of the one line.
    std::fputs(renderNotes(r.state).c_str(), stderr);
    if (report::interrupted())
        return finish(options, unknownReport(options, "interrupted"), 128 + report::interruptSignal());
    return finish(options, r);
}
