// xferclock: host-to-device or device-to-host copy latency over a series of sizes, on several
// GPUs at once, timed with GPU events and with the host clock; with --bandwidth the GB/s of
// such copies, with --p2p the copies between every ordered pair of GPUs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gpu_compat.h>

#include "bandwidth.h"
#include "bandwidth_report.h"
#include "json_output.h"
#include "metrics_output.h"
#include "options.h"
#include "report.h"
#include "report/interrupt.h"
#include "report/stdout_check.h"
#include "topology.h"
#include "xferclock.h"

namespace {

constexpr const char* kProgram = "xferclock";

// What a failed runtime call leaves behind under --json or --strict: the document on the real
// standard output and status 2, as no figure can be trusted after it; with --prom-file the
// status unknown.
XferSettings* g_settings = nullptr;
int g_stdout = STDOUT_FILENO;

XferResult empty_result(const XferSettings& s)
{
    XferResult r;
    r.direction = s.mode == 1 ? "d2h" : "h2d";
    r.repeats = s.repeats;
    r.kind = s.p2p ? "p2p" : s.bandwidth ? "bandwidth" : "latency";
    return r;
}

void write_status_metrics(const XferSettings& s, const XferResult& r)
{
    if (!s.prom_file.empty())
        report::writeMetrics(s.prom_file, xferclock_metrics(r), kProgram);
}

void on_failure(const char* line)
{
    std::fflush(stdout);
    XferResult r = empty_result(*g_settings);
    r.error = line;
    if (g_settings->json) {
        std::string text = xferclock_document(r, kXferclockVersion).dump(2) + "\n";
        ssize_t ignored = write(g_stdout, text.data(), text.size());
        (void)ignored;
    }
    write_status_metrics(*g_settings, r);
    std::exit(report::finishStdout(kProgram, g_settings->strict ? report::exitCode(report::Status::Unknown) : 1));
}

// A line on standard error while a long run goes on, when someone watches the terminal.
void show_progress(const std::string& text)
{
    if (isatty(STDERR_FILENO))
        std::fprintf(stderr, "\rxferclock: %s\033[K%s", text.c_str(), text.empty() ? "\r" : "");
}

void show_latency_progress(long long bytes)
{
    show_progress("latency of " + std::to_string(bytes) + "-byte copies");
}

std::vector<std::string> bandwidth_directions(const XferSettings& s)
{
    std::vector<std::string> directions;
    if (!s.mode_given || s.mode == 0)
        directions.push_back("h2d");
    if (!s.mode_given || s.mode == 1)
        directions.push_back("d2h");
    if (s.bidirectional)
        directions.push_back("bidirectional");
    return directions;
}

// The copy latency of every size and device, the GPUs measured together or one after the other.
XferResult run_latency(const XferSettings& s, std::optional<double> max_latency)
{
    std::vector<float> host_latency, gpu_latency;
    if (s.one_at_a_time) {
        host_latency.assign(s.devices.size() * s.sizes.size(), 0.0f);
        gpu_latency.assign(host_latency.size(), 0.0f);
        for (size_t d = 0; d < s.devices.size() && !report::interrupted(); ++d) {
            std::vector<float> host_one, gpu_one;
            run_test({s.devices[d]}, s.sizes, s.repeats, host_one, gpu_one, s.mode);
            std::copy(host_one.begin(), host_one.end(), host_latency.begin() + static_cast<long>(d * s.sizes.size()));
            std::copy(gpu_one.begin(), gpu_one.end(), gpu_latency.begin() + static_cast<long>(d * s.sizes.size()));
        }
    } else {
        run_test(s.devices, s.sizes, s.repeats, host_latency, gpu_latency, s.mode);
    }
    if (report::interrupted())
        return empty_result(s);
    print_results(stdout, s.devices, s.sizes, s.repeats, host_latency, gpu_latency, s.mode);
    return collect_results(s.devices, s.sizes, s.repeats, host_latency, gpu_latency, s.mode, max_latency);
}

XferResult run_bandwidth_mode(const XferSettings& s)
{
    XferResult r = empty_result(s);
    r.status = report::Status::Ok;
    r.samples = s.samples;
    r.memory = s.pageable ? "pageable" : "pinned";
    if (s.min_bandwidth_gbps > 0)
        r.min_bandwidth_gbps = s.min_bandwidth_gbps;
    BandwidthPlan plan{s.devices, s.sizes, bandwidth_directions(s), s.pageable, s.samples, s.one_at_a_time, show_progress};
    judge_bandwidth(r, run_bandwidth(plan));
    return r;
}

XferResult run_p2p_mode(const XferSettings& s, const std::map<int, GpuIdentity>& identity)
{
    XferResult r = empty_result(s);
    r.status = report::Status::Ok;
    r.samples = s.samples;
    r.pair_size = s.sizes.back();
    if (s.min_bandwidth_gbps > 0)
        r.min_bandwidth_gbps = s.min_bandwidth_gbps;
    PairPlan plan{s.devices, s.sizes.back(), s.repeats, s.samples, show_progress};
    judge_pairs(r, run_pairs(plan), pair_topology(s.devices, identity));
    return r;
}

int run(XferSettings& settings, int argc, char** argv)
{
    int gpu_count = -1;  // asked once, when the arguments first need it
    auto count = [&gpu_count]() {
        if (gpu_count < 0)
            gpu_count = gpu_count_checked();
        return gpu_count;
    };

    const std::vector<std::string> args(argv, argv + argc);
    // The GPU count may be asked while the arguments are read, so its failure must already
    // know whether it ends a --json or --strict run, and where the metrics go.
    for (size_t i = 1; i < args.size(); ++i) {
        settings.json = settings.json || args[i] == "--json";
        settings.strict = settings.strict || args[i] == "--strict";
        if (args[i] == "--prom-file" && i + 1 < args.size())
            settings.prom_file = args[i + 1];
    }
    g_settings = &settings;
    xfer_failure_handler = on_failure;
    xfer_progress_handler = show_latency_progress;
    std::unique_ptr<report::StdoutToStderr> to_stderr;
    if (settings.json) {
        g_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        to_stderr = std::make_unique<report::StdoutToStderr>();
    }

    ParseOutcome outcome = parse_arguments(args, count, settings);
    for (const std::string& arg : settings.ignored)
        std::fprintf(stderr, "%s: ignoring argument '%s'\n", kProgram, arg.c_str());
    if (outcome.run && settings.sizes.empty()) {
        // A start above the end leaves no size: nothing would be measured.
        if (settings.strict)
            outcome = ParseOutcome{false, 2, "No transfer size between --start and --end: nothing to measure.\n"};
        else
            std::fprintf(stderr, "%s: no transfer size between --start and --end: nothing was measured\n", kProgram);
    }
    if (!outcome.run) {
        std::fputs(outcome.message.c_str(), stdout);
        XferResult r = empty_result(settings);
        r.status = outcome.refused ? report::Status::Unknown : report::Status::Ok;
        if (outcome.refused)
            r.error = outcome.message.substr(0, outcome.message.find_last_not_of('\n') + 1);
        if (settings.json) {
            to_stderr.reset();
            report::printJson(xferclock_document(r, kXferclockVersion));
        }
        if (outcome.refused)
            write_status_metrics(settings, r);
        return settings.strict && outcome.refused ? report::exitCode(report::Status::Unknown) : outcome.exit_code;
    }
    std::optional<double> max_latency;
    if (settings.max_latency_us > 0)
        max_latency = settings.max_latency_us;

    std::printf("[%s]\n", "Xferclock Test");
    const bool modelled = gpu_copies_modelled();
    XferResult result;
    std::map<int, GpuIdentity> identity = settings.devices.empty() ? std::map<int, GpuIdentity>{} : gpu_identities();
    if (settings.p2p) {
        result = run_p2p_mode(settings, identity);
    } else if (settings.bandwidth) {
        result = run_bandwidth_mode(settings);
    } else {
        if (modelled)
            std::fprintf(stderr, "%s: the GPU-timed figures are modelled on this host's PCIe links by the emulated "
                                 "platform, not measured on GPUs\n", kProgram);
        result = run_latency(settings, max_latency);
    }
    show_progress("");
    result.identity = identity;
    result.modelled = modelled;
    if (report::interrupted()) {
        result.status = report::Status::Unknown;
        result.error = "interrupted";
        write_status_metrics(settings, result);
        return 128 + report::interruptSignal();
    }
    if (settings.p2p)
        print_pairs(stdout, result);
    else if (settings.bandwidth)
        print_bandwidth(stdout, result);
    if (settings.json) {
        to_stderr.reset();
        report::printJson(xferclock_document(result, kXferclockVersion));
    }
    write_status_metrics(settings, result);
    return settings.strict ? report::exitCode(result.status) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    report::installInterruptHandlers();
    XferSettings settings;
    return report::finishStdout(kProgram, run(settings, argc, argv));
}
