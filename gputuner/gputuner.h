// gputuner's program header: the entry points of every file, listed under the file's name, so a
// reader sees which file owns which step. The layers run one way:
//
//   host.h (HostAccess: the only code that starts setpci/lspci or touches sysfs)
//     -> fields.h (the register field table) -> scan.h (HostState) -> judge.h (findings)
//     -> the renderers, settings, profile and check below -> main.cpp
//
// Nothing below the renderers prints. Every text, document and metrics file is a function of
// (record, findings, setting results).
//
// The layers below the renderers keep their own headers:
//   host.h      HostAccess (abstract), SystemHost; setpciCommand, lspciDowngradedCommand, cmdResult
//   pci_text.h  parseHex, parseDecimal, stringToUint32_t, firstWord, firstLine, linkReportText,
//               portTypeFromAnswer, bar0FromConfig, removeRealpathPrefix, isBusId, split, format
//   fields.h    registerOf, fieldTable, findField, fieldCode, fieldBits, carries (speedGTs from pcie/place.h)
//   scan.h      scanHost, rescanFunction, registersFromWindow, fillBoardRecord;
//               getDeviceProductName (product_name.cpp)
//   judge.h     traceExpectations, parseExpectations, judge, overallStatus, checkLine, unknownLine
//   pcie/       (shared with xferclock) GpuPlace, classify, aerCounts: the connection types of
//               --matrix, the AER counters the scan reads
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "judge.h"
#include "metrics.h"
#include "pcie/connection.h"
#include "report.h"
#include "scan.h"

// One setting option of the run: what was asked, and the label of its result line.
struct SettingResult {
    std::string option, value;
    std::optional<std::string> result;  // null for an invalid value
};

// The connection matrix of --matrix: the GPUs' places on the fabric and every pair's connection.
struct ConnectionMatrix {
    std::vector<pcie::GpuPlace> gpus;                // in bus ID order: the index is the GPU number
    std::vector<std::vector<pcie::PairPath>> pairs;  // pairs[i][j]
};

// The result record of one run, which the JSON, check line and metrics renderers read.
struct TunerReport {
    std::string mode;  // "list", "topology", "trace", "settings", "check", "version", "matrix" or "errors"
    std::optional<std::string> topologyLevel;
    HostState state;
    std::vector<Finding> findings;
    std::vector<SettingResult> settings;
    std::optional<std::string> checkLine;
    std::optional<std::string> error;  // why the run could not do what was asked
    report::Status status = report::Status::Unknown;
    bool remedies = false;  // findings carry their remedy in the document
    bool aer = false;       // device records carry their PCIe error counters (--errors, --check)
    std::optional<ConnectionMatrix> matrix;  // --matrix
};

/* text.cpp: the human text, each a renderer of the record */
// The enumeration's messages (offline GPUs, unreadable board registers), in their order.
std::string renderNotes(const HostState& state);
// The GPU table of -l.
std::string renderList(const HostState& state);
// msg between the red "ERROR: " prefix and the colour reset.
std::string redError(const std::string& msg);

/* topology.cpp */
// The view for level "v", "vv" or "vvv"; nothing for another level.
std::optional<std::string> renderTopology(const HostState& state, const std::string& level);

/* trace.cpp */
// The trace of --trace, from the record read before any setting and the findings of
// traceExpectations(). lspciFound false: the link check says it cannot run.
std::string renderTrace(const HostState& state, const std::vector<Finding>& findings, bool lspciFound);
// One line per finding with its remedy (--remedies), after the trace.
std::string renderRemedies(const std::vector<Finding>& findings);

/* connection_matrix.cpp: --matrix, the connection type of every GPU pair (pcie/) */
// Each GPU's place from the record: the ports of its path as the scan read them (type, links,
// ACS control), its host bridge from its sysfs path, its NUMA node and CPUs.
std::vector<pcie::GpuPlace> gpuPlaces(const HostState& state);
ConnectionMatrix connectionMatrix(std::vector<pcie::GpuPlace> gpus);
// One row and one column per GPU, then the affinities and the legend; a pair whose traffic ACS
// redirects to the root complex is marked '*', one whose ACS state is unknown '?'.
std::string renderMatrix(const ConnectionMatrix& m);
// One record per pair (i < j): the GPUs, their bus IDs, the type, the ports between them,
// whether ACS redirects it and through which ports.
nlohmann::ordered_json connectionsJson(const ConnectionMatrix& m);

/* pcie_errors.cpp: --errors, the AER counters of the GPUs and the ports on their paths */
// Every device once, from each GPU's root port down to the GPU; "-" where the kernel has no file.
std::string renderErrors(const HostState& state);
// Each severity's total and counters, null where the kernel has no file (never 0), the root
// port totals, and the files that could not be read.
nlohmann::ordered_json aerJson(const pcie::AerCounts& counts);
// quelvan_pcie_aer_errors_total per counter, labelled gpu and pci_bus_id (the GPU), device (the
// port, when it is one), severity and error (the kernel's name of the counter).
void addAerSamples(std::vector<report::MetricFamily>& families, const HostState& state);

/* settings.cpp: read (the record), decide, write, read back into the record; after a signal
   nothing more is written */
enum class Setting { DisableAcs, EnableAcs, EnableExtend, TimeoutDisable, MaxPayload, MaxReadRequest };
SettingResult applySetting(HostAccess& host, HostState& state, Setting setting, const std::string& value);
// The result lines of one setting, from the record as it was before the setting ran.
std::string renderSetting(const HostState& before, Setting setting, const SettingResult& result);

/* json_output.cpp: the --json document (docs/schema/gputuner.v1.schema.json) */
constexpr int kTunerSchemaVersion = 1;
nlohmann::ordered_json tunerDocument(const TunerReport& report, const std::string& version);

/* metrics_output.cpp: the metrics of --check --prom-file */
std::vector<report::MetricFamily> tunerMetrics(const TunerReport& r);

/* check.cpp: --check, one line or one document and an exit code; reads only */
struct CheckOptions {
    bool json = false;
    bool remedies = false;
    std::string configFile;  // "" for the default expected-state file, when it exists
    report::ExitCodes exitCodes = report::ExitCodes::Plain;
    std::string version;
    std::string promFile;    // "" for none; else the metrics file to write, whatever the verdict
};
// The verdict and its record, without printing: what runCheck renders.
TunerReport checkHost(HostAccess& host, const CheckOptions& options, const Expectations& expect,
                      bool expectationsGiven);
// Loads the expected state in force: --check-config, else the default file when it exists.
// False with the reason when a file was named or found but cannot be used.
bool loadExpectations(HostAccess& host, const std::string& configFile, Expectations* out, bool* given,
                      std::string* error);
// Prints the line (or the document), writes the metrics file and returns the exit code.
int runCheck(HostAccess& host, const CheckOptions& options);

/* profile.cpp: --save-profile and --apply-profile */
// The exit status: 0 done, 1 a value did not read back, 2 the profile could not be saved or used
// (nothing written), 128 + signal when interrupted between writes.
int saveProfileCommand(HostAccess& host, const std::string& file);
int applyProfileCommand(HostAccess& host, const std::string& file);

// The profile's records, for its tests.
struct ProfileValue {
    std::string field;  // settable field of the table: "mps", "mrrs", "acs_ctl", ...
    long value = 0;     // in place inside its register (not shifted)
};
struct ProfileDevice {
    std::string path;   // path from the root port, "0000:3a:00.0/00.0/08.0/00.0"
    std::string busId;  // bus ID on the host the record was read from; informative only
    char role = '\0';   // port type digit: '0' gpu, '4' root, '5' up, '6' down
    std::vector<ProfileValue> values;
};
struct Profile {
    std::vector<ProfileDevice> devices;  // sorted by path
};
// The settings of every device on the GPUs' paths; error when one cannot be read.
Profile profileFromState(const HostState& state, std::string* error);
std::string renderProfile(const Profile& profile);
// Syntax, legal encodings and, for saved files, the closing line; error names the line.
Profile parseProfile(const std::string& text, std::string* error);
// "" when `wanted` fits this host: same topology, every field each device carries, values the
// device accepts. Else what does not.
std::string checkProfile(const Profile& wanted, const Profile& here, const HostState& state);
