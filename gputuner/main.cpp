// gputuner: lists the Quelvan GPUs, draws their PCIe topology, traces the usual causes of slow
// p2p, d2h and h2d transfers and changes ACS, device-control features, MPS, MRRS and the
// completion time-out disable bit. main reads the options, scans the host once, and hands the
// record to the judge and the renderers (see gputuner.h for the layers).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "gputuner.h"
#include "interrupt.h"
#include "stdout_check.h"

namespace {

// Parses the command line with CLI11, then picks one kind of run: --check goes to runCheck, the
// profile options to their own commands, and the rest go to run once root and setpci are
// confirmed. run scans the host once and renders or judges that single record. Options holds the
// parsed values. usedOptions decides from them which arguments the chosen run honours, and
// reportIgnored names the others on standard error before anything else happens. Under --json the
// run, version and failure paths end in printDocument, so standard output carries one document
// while human text goes to standard error.
constexpr const char* kVersion = "2.0.0";

// Filled directly by the CLI11 bindings in tunerMain; an empty string means the option was not
// given, so a string option given an empty value counts as absent.
struct Options {
    std::string topo, mps, mrrs, timeoutDis, saveProfile, applyProfile, checkConfig, promFile;
    std::string exitCodes = "plain";
    bool list = false, trace = false, enableAcs = false, disableAcs = false, enableExtend = false, version = false;
    bool json = false, check = false, remedies = false;
    bool matrix = false, errors = false;

    // True when any option that changes device registers was given; run uses it to label the mode
    // "settings", unless --list was also given.
    bool anySetting() const {
        return disableAcs || enableAcs || enableExtend || !timeoutDis.empty() || !mps.empty() || !mrrs.empty();
    }
    // The setting options given, in the order they run.
    std::vector<std::pair<Setting, std::string>> settings() const {
        // The order is fixed by these lines, not by the command line: "--set-mps 1 --disable-acs"
        // still disables ACS before it sets MPS, and both ACS flags together give DisableAcs and
        // then EnableAcs.
        std::vector<std::pair<Setting, std::string>> s;
        if (disableAcs) s.push_back({Setting::DisableAcs, ""});
        if (enableAcs) s.push_back({Setting::EnableAcs, ""});
        if (enableExtend) s.push_back({Setting::EnableExtend, ""});
        if (!timeoutDis.empty()) s.push_back({Setting::TimeoutDisable, timeoutDis});
        if (!mps.empty()) s.push_back({Setting::MaxPayload, mps});
        if (!mrrs.empty()) s.push_back({Setting::MaxReadRequest, mrrs});
        return s;
    }
};

// Passes exit through, so callers can finish with a single return of this call.
int printDocument(const TunerReport& r, int exit) {
    report::printJson(tunerDocument(r, kVersion));
    return exit;
}

// A document carrying only the error, with the mode and status a fresh TunerReport starts with;
// the run ends with -1.
int failDocument(const std::string& error) {
    TunerReport r;
    r.error = error;
    return printDocument(r, -1);
}

// The list, topology, trace and setting runs. The human text goes to standard output, or to
// standard error under --json, where standard output holds the one document.
int run(HostAccess& host, const Options& o) {
    // Human text and the JSON document never share a stream, so a program reading standard output
    // under --json sees only the document.
    FILE* text = o.json ? stderr : stdout;
    // Flushing after each piece keeps text already produced from sitting in the buffer if a later
    // step is interrupted.
    const auto print = [&](const std::string& s) {
        std::fputs(s.c_str(), text);
        std::fflush(text);
    };
    const bool lspciFound = host.programOnPath("lspci");
    // lspci is used only for a plain trace (no --topo, --matrix or --errors), and only when it is
    // on PATH. The scan happens once here, and every view below reads this same record.
    HostState state = scanHost(host, {.enable = true, .boards = true, .lspci = o.trace && o.topo.empty() && !o.matrix && !o.errors && lspciFound});
    // An interrupt during the scan ends the run with 128 + the signal number, e.g. 130 for SIGINT,
    // before any output or document.
    if (state.interrupted) return 128 + report::interruptSignal();
    print(renderNotes(state));
    if (o.list) print(renderList(state));

    TunerReport r;
    // These are defaults; the branches below overwrite the mode for matrix, errors, topology and
    // trace. With --list plus settings, the mode stays "list".
    r.mode = o.anySetting() && !o.list ? "settings" : "list";
    r.remedies = o.remedies;
    int exit = 0;
    // --matrix and --errors take precedence over --topo, --trace and the settings, which matches
    // usedOptions reporting those others as ignored.
    if (o.matrix || o.errors) {
        // Views of the record, like the list: nothing is judged or changed.
        r.mode = o.matrix ? "matrix" : "errors";
        if (o.matrix) {
            r.matrix = connectionMatrix(gpuPlaces(state));
            print(renderMatrix(*r.matrix));
        }
        if (o.errors) {
            r.aer = true;
            print(renderErrors(state));
        }
    } else if (!o.topo.empty()) {
        r.mode = "topology";
        r.topologyLevel = o.topo;
        // renderTopology returns nothing for a level it does not know, e.g. --topo x; the run then
        // records the error and ends with -1.
        if (const std::optional<std::string> view = renderTopology(state, o.topo)) {
            print(*view);
        } else {
            print("请指定正确的拓扑等级...\n");
            r.error = "invalid topology level \"" + o.topo + "\"";
            exit = -1;
        }
    } else {
        // The trace looks at the host before any setting changes it.
        if (o.trace) {
            r.mode = "trace";
            r.findings = judge(state, traceExpectations());
            print(renderTrace(state, r.findings, lspciFound));
            if (o.remedies) print(renderRemedies(r.findings));
        }
        // Each setting is applied to the host and rendered against the same state. An interrupt
        // after one setting leaves the later settings unapplied and skips the document.
        for (const auto& [setting, value] : o.settings()) {
            r.settings.push_back(applySetting(host, state, setting, value));
            if (report::interrupted()) return 128 + report::interruptSignal();
            print(renderSetting(state, setting, r.settings.back()));
        }
    }
    // Without --json the text is already out, and the record is needed only for the document.
    if (!o.json) return exit;
    // The state is moved, not copied; nothing below reads the local again.
    r.state = std::move(state);
    // A recorded error, such as a bad topology level, forces Unknown. Otherwise the status comes
    // from the findings, which only the trace fills.
    r.status = r.error ? report::Status::Unknown : overallStatus(r.state, r.findings);
    return printDocument(r, exit);
}

// Names on standard error every argument that the chosen run does not use.
void reportIgnored(const CLI::App& app, int argc, char** argv, const std::set<std::string>& used) {
    // Walks argv itself so each argument can be echoed as typed. Tokens that do not start with '-'
    // and names CLI11 does not know are skipped.
    for (int i = 1; i < argc; ++i) {
        std::string token = argv[i];
        if (token.size() < 2 || token[0] != '-') continue;
        // "--set-mps=1" is looked up as "--set-mps".
        const std::string name = token.substr(0, token.find('='));
        const CLI::Option* opt = app.get_option_no_throw(name);
        if (!opt) continue;
        const std::string key = opt->get_name();
        // A value written as a separate word is joined to its option, so the notice shows "--topo
        // vv" and vv is not examined as an argument of its own.
        const bool takesValue = opt->get_type_size() != 0 && opt->get_expected_min() > 0;
        if (takesValue && token.find('=') == std::string::npos && i + 1 < argc) token += std::string(" ") + argv[++i];
        // Matching uses CLI11's canonical name, so -l is looked up as --list.
        if (!used.count(key)) std::fprintf(stderr, "gputuner: ignoring argument '%s'\n", token.c_str());
    }
}

// The options each kind of run takes; the others are ignored.
std::set<std::string> usedOptions(const Options& o) {
    // The branches follow tunerMain's dispatch order: check, save-profile, apply-profile, version.
    // After those comes run's own precedence of matrix/errors over topology over trace and
    // settings.
    if (o.check) {
        std::set<std::string> used{"--check", "--json", "--check-config", "--exit-codes", "--prom-file"};
        // --remedies changes a check's output only when the check prints JSON.
        if (o.json) used.insert("--remedies");
        return used;
    }
    // A profile run takes nothing else, not even --json.
    if (!o.saveProfile.empty()) return {"--save-profile"};
    if (!o.applyProfile.empty()) return {"--apply-profile"};
    if (o.version) return {"--version", "--json"};
    // run prints the notes and the list before any branch, so every run that reaches it honours
    // --json and --list.
    std::set<std::string> used{"--json", "--list"};
    if (o.matrix || o.errors) {
        if (o.matrix) used.insert("--matrix");
        if (o.errors) used.insert("--errors");
        return used;
    }
    if (!o.topo.empty()) {
        used.insert("--topo");
        return used;
    }
    // --remedies without --trace is therefore reported as ignored.
    if (o.trace) used.insert({"--trace", "--remedies"});
    if (o.disableAcs) used.insert("--disable-acs");
    if (o.enableAcs) used.insert("--enable-acs");
    if (o.enableExtend) used.insert("--enable-extend");
    if (!o.timeoutDis.empty()) used.insert("--set-timeoutDis");
    if (!o.mps.empty()) used.insert("--set-mps");
    if (!o.mrrs.empty()) used.insert("--set-mrrs");
    return used;
}

int tunerMain(int argc, char** argv) {
    Options o;
    CLI::App app{"A tool that can diagnose and resolve issues of p2p, d2h and h2d blockage or slowdown.", ""};
    app.add_option("--topo", o.topo,
                   "PCIe topology.(E.g., v: short info; vv: somewhat detailed info; vvv: more detailed info.)");
    app.add_flag("-l,--list", o.list, "List GPU.");
    app.add_flag("--trace", o.trace, "Identify the factors causing p2p, d2h and h2d blockage or slowdown.");
    app.add_flag("--enable-acs", o.enableAcs, "Enable ACS.");
    app.add_flag("--disable-acs", o.disableAcs, "Disable ACS.");
    app.add_flag("--enable-extend", o.enableExtend, "Enable the PCIe extend capability.");
    app.add_option("--set-mps", o.mps, "Set GPU MaxPayload.(E.g., 0: 128B; 1: 256B.)");
    app.add_option("--set-mrrs", o.mrrs,
                   "Set GPU MaxReadReq.(E.g., 0: 128B; 1: 256B; 2: 512B; 3: 1024B; 4: 2048B; 5: 4096B.)");
    app.add_option("--set-timeoutDis", o.timeoutDis,
                   "Set GPU Completion Timeout Disable.(E.g., 0: disable; 1: enable.)");
    app.add_flag("-v, --version", o.version, "Print version information.");
    app.set_help_flag("-h, --help", "Print this help message and exit.");
    app.add_flag("--json", o.json, "Print the result as one JSON document on standard output.");
    auto* checkFlag = app.add_flag("--check", o.check,
                 "Check the host against the expected state: one line, exit 0 healthy, 1 unhealthy, 2 unknown.");
    // An unreadable file is the check's own "cannot tell" (status 2), not a parse error.
    app.add_option("--check-config", o.checkConfig,
                   "Expected state for --check (a file of key = value lines); default /etc/quelvan/expect.conf when it exists.");
    app.add_option("--exit-codes", o.exitCodes, "Exit codes of --check: plain (0/1/2) or nagios (0/1/2/3).")
        ->check(CLI::IsMember({"plain", "nagios"}));
    app.add_option("--save-profile", o.saveProfile,
                   "Save the PCIe settings of the GPUs and their ports (ACS, extend, MPS, MRRS, completion timeout) to FILE.")
        ->option_text("FILE");
    app.add_option("--apply-profile", o.applyProfile,
                   "Apply a saved PCIe profile, read every value back and report what changed.")
        ->option_text("FILE");
    app.add_option("--prom-file", o.promFile,
                   "With --check: also write Prometheus metrics to FILE (for node_exporter's textfile collector).")
        ->option_text("FILE")
        ->needs(checkFlag);
    app.add_flag("--matrix", o.matrix,
                 "Show how each pair of GPUs is connected (PIX, PXB, PHB, NODE, SYS), which pairs ACS sends to the "
                 "root complex, and each GPU's CPU and NUMA affinity.");
    app.add_flag("--errors", o.errors,
                 "Show the PCIe error counters (AER) of the GPUs and the ports on their paths.");
    app.add_flag("--remedies", o.remedies,
                 "With --trace: after the trace, one line per finding saying what to do; with --json, a remedy in each finding.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A metrics file that was named still learns that this run could not tell.
        if (!o.promFile.empty() && e.get_exit_code() != 0) {
            TunerReport r;
            r.mode = "check";
            report::writeMetrics(o.promFile, tunerMetrics(r), "gputuner");
        }
        // app.exit prints the help or the error message and returns CLI11's exit code for it.
        return app.exit(e);
    }
    // Runs before any host access, so the ignored-argument notices come out first.
    reportIgnored(app, argc, argv, usedOptions(o));
    SystemHost host;
    if (o.check) {
        // The check is dispatched before the root and setpci tests below, so neither of them ends
        // a check run early.
        CheckOptions options{o.json, o.remedies, o.checkConfig, report::ExitCodes::Plain, kVersion, o.promFile};
        // The string was already limited to plain or nagios by the option's validator, so the
        // return value is not examined.
        report::parseExitCodes(o.exitCodes, &options.exitCodes);
        return runCheck(host, options);
    }
    // With --json a non-root run still answers with a document. The profile commands come before
    // the text-mode root test, so that test does not apply to them.
    if (o.json && !host.isRoot()) return failDocument("requires root privileges");
    // The profile options answer with their own exit codes (0 done, 1 not applied, 2 unusable).
    if (!o.saveProfile.empty()) return saveProfileCommand(host, o.saveProfile);
    if (!o.applyProfile.empty()) return applyProfileCommand(host, o.applyProfile);
    if (!host.isRoot()) {
        std::printf("Requires root privileges.\n");
        return -1;
    }
    // Reached only as root: a bare invocation prints the help and ends with -1 instead of
    // scanning.
    if (argc == 1) {
        std::cout << app.help() << std::flush;
        return -1;
    }
    if (o.version && o.json) {
        TunerReport r;
        r.mode = "version";
        r.status = report::Status::Ok;
        return printDocument(r, 0);
    }
    if (o.version) {
        std::printf("Quelvan Ostrel GPU Tuner Tool %s\n", kVersion);
        return 0;
    }
    // Without setpci no GPU can be tested or enabled; say so once instead of once per command.
    if (!host.programOnPath("setpci")) {
        if (o.json) return failDocument("setpci not found, install pciutils");
        std::fputs(redError("setpci not found. Please install pciutils.\n").c_str(), stdout);
        return -1;
    }
    return run(host, o);
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before any work, so run can see report::interrupted() and return 128 + the signal.
    report::installInterruptHandlers();
    return report::finishStdout("gputuner", tunerMain(argc, argv));
}
