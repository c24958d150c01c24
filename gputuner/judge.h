// The judge: one function turns the scan's record and an expected state into findings, each
// with a severity and a one-line remedy. The trace, --check, the JSON document and the metrics
// all take their verdicts from it, so a new kind of finding is added here once.
//
// The link rule: a link is judged once, at its downstream end (the GPU, or a switch's upstream
// port), against the lower of the two ends' capabilities. Running below that is critical
// ("link"); a link that is down (speed or width 0) is critical whatever the expected state says;
// a device that can do more than its slot offers is information ("link_limited"), or critical
// where the expected state asks for link_at_device_capability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report.h"
#include "scan.h"

// Highest total of each AER severity a GPU or port may show; unset switches the rule off.
struct AerLimits {
    std::optional<uint64_t> fatalMax = 0;
    std::optional<uint64_t> nonFatalMax = 0;
    // The counters run since boot, so a healthy host can show a few corrected errors.
    std::optional<uint64_t> correctableMax = 100;
};

// What a healthy host looks like. Unset members are not checked.
struct Expectations {
    std::optional<int> gpus;               // GPU count; unset: at least one
    bool linkAtCapability = true;          // every link at the lower capability of its two ends
    bool linkAtDeviceCapability = false;   // ... and at its downstream device's own capability
    bool acsOff = true;                    // ACS control off on every switch downstream port
    std::optional<int> mpsMin, mrrsMin;    // bytes, on every GPU and switch port
    std::optional<bool> iommu;             // expected IOMMU state
    std::optional<bool> completionTimeoutDisabled;
    bool deviceControlFeatures = false;    // extended tags, relaxed ordering, no-snoop on
    int timeoutSeconds = 30;               // watchdog of the check
    AerLimits aer;                         // PCIe error counters of the GPUs and their ports
};

// What --trace reports as causes of slow transfers.
Expectations traceExpectations();

// Reads "key = value" lines ('#' starts a comment); the keys are listed in judge.cpp. False
// with a message naming the line on an unknown key or value.
bool parseExpectations(const std::string& text, Expectations* out, std::string* error);

struct Finding {
    std::string check;                  // "gpu", "gpu_count", "link", "acs", "mps", ...
    std::optional<std::string> device;  // bus ID; null for host-wide findings
    std::string observed, expected;
    // Warning or Critical; Ok marks information, which never makes a run unhealthy.
    report::Status severity = report::Status::Warning;
    std::string remedy;                 // one line: the gputuner option, the profile or the kernel parameter
};

// Worst first (stable within one severity), information last.
std::vector<Finding> judge(const HostState& state, const Expectations& expect);
// "info", "warning" or "critical".
const char* severityName(report::Status severity);
// Unknown when there is no Quelvan GPU at all (live or offline), else the worst finding.
report::Status overallStatus(const HostState& state, const std::vector<Finding>& findings);

// "OK: 8 GPUs, links at capability" (the links named only when they were checked), or the
// worst finding first; never over 80 characters. Information is not counted.
std::string checkLine(const HostState& state, const std::vector<Finding>& findings, bool linksChecked);
// The line for a check that could not tell, "UNKNOWN: " + reason, cut to 80 characters.
std::string unknownLine(const std::string& reason);
// "16GT/s x16", "?" for unknown parts.
std::string linkText(const std::optional<double>& speed, const std::optional<long>& width);
