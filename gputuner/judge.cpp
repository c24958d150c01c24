#include "judge.h"

#include <algorithm>
#include <sstream>

namespace {

using report::Status;

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool parseInt(const std::string& text, int min, int* out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoi(text);
    return *out >= min;
}

// "on"/"off" (and yes/no, true/false); "any" clears the expectation.
bool parseSwitch(const std::string& text, std::optional<bool>* out) {
    if (text == "on" || text == "yes" || text == "true") *out = true;
    else if (text == "off" || text == "no" || text == "false") *out = false;
    else if (text == "any") *out = std::nullopt;
    else return false;
    return true;
}

bool parseFlag(const std::string& text, bool* out) {
    std::optional<bool> value;
    if (!parseSwitch(text, &value) || !value) return false;
    *out = *value;
    return true;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

// The end of a link that faces the root: lspci judges the same ends (never a root port, a switch
// downstream port or a PCI-to-PCIe bridge, whose status mirrors the device below).
bool isDownstreamEnd(char portType) { return portType && portType != '4' && portType != '6' && portType != '8'; }

const char* const kKeep = "; keep it across reboots with --save-profile";

std::string mrrsOption(int bytes) {
    int code = 0;
    while ((128 << code) < bytes && code < kMaxSizeCode) ++code;
    return std::to_string(code);
}

// "any" or a count of at most 18 digits.
bool parseLimit(const std::string& text, std::optional<uint64_t>* out) {
    if (text == "any") {
        out->reset();
        return true;
    }
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoull(text);
    return true;
}

// The error counters against their limits, each GPU and port once: fatal errors critical,
// non-fatal and corrected ones a warning, as is a counter file the kernel has but we cannot read.
void judgeAer(const PciFunction& d, const AerLimits& limits, std::vector<Finding>& out) {
    for (const auto& file : d.aer.unreadable)
        out.push_back({"aer_unreadable", d.busId, file, "kernel counter text", Status::Warning,
                       "read the file by hand and check the kernel log; the counters cannot be judged"});
    const struct {
        pcie::AerSeverity severity;
        const char* check;
        const std::optional<uint64_t>& limit;
        Status status;
        const char* remedy;
    } rules[] = {
        {pcie::AerSeverity::Fatal, "aer_fatal", limits.fatalMax, Status::Critical,
         "the link failed: see the AER report in the kernel log, reseat the card or its riser; the counter resets at reboot"},
        {pcie::AerSeverity::NonFatal, "aer_nonfatal", limits.nonFatalMax, Status::Warning,
         "see the AER report in the kernel log (gputuner --errors names the kind); reseat the card or its riser if it recurs"},
        {pcie::AerSeverity::Correctable, "aer_correctable", limits.correctableMax, Status::Warning,
         "watch the rate (gputuner --errors, the Prometheus alert); reseat the card or its riser if it climbs"},
    };
    for (const auto& rule : rules) {
        const auto& file = d.aer.of(rule.severity);
        if (rule.limit && file && file->total > *rule.limit)
            out.push_back({rule.check, d.busId, std::to_string(file->total),
                           *rule.limit == 0 ? "0" : "<=" + std::to_string(*rule.limit), rule.status, rule.remedy});
    }
}

}  // namespace

std::string linkText(const std::optional<double>& speed, const std::optional<long>& width) {
    const std::string s = speed ? format("%gGT/s", *speed) : "?";
    return s + " x" + (width ? std::to_string(*width) : "?");
}

Expectations traceExpectations() {
    Expectations e;
    // The trace looks for causes of slow transfers; error counters are the check's.
    e.aer = {std::nullopt, std::nullopt, std::nullopt};
    e.gpus = std::nullopt;
    e.mpsMin = 256;
    e.iommu = false;
    e.completionTimeoutDisabled = true;
    e.deviceControlFeatures = true;
    return e;
}

// The keys of the expected-state file (/etc/quelvan/expect.conf, or --check-config FILE):
//
//   gpus = N                        exactly N Quelvan GPUs; N >= 1 marks a GPU node, where no GPU
//                                   found is critical (default: at least one GPU, and a node
//                                   without GPU whose expected state does not ask for any is OK)
//   link_at_capability = yes|no     links at the lower capability of their two ends (default yes)
//   link_at_device_capability = yes|no
//                                   a GPU or switch that can do more than its slot offers is
//                                   critical, not information (default no)
//   acs = off|any                   ACS control off on every switch downstream port (default off)
//   mps_min = BYTES                 Max Payload Size at least BYTES (128..4096) on GPUs and ports
//   mrrs_min = BYTES                Max Read Request Size at least BYTES on GPUs and ports
//   iommu = on|off|any              expected IOMMU state (default any)
//   completion_timeout_disable = on|off|any
//                                   expected completion time-out disable bit of the GPUs (default any)
//   device_control_features = yes|no
//                                   extended tags, relaxed ordering, no-snoop on (default no)
//   timeout = SECONDS               watchdog of the check (default 30)
//   aer_fatal_max = N|any           most fatal PCIe (AER) errors a GPU or port may show (default 0)
//   aer_nonfatal_max = N|any        most non-fatal ones (default 0)
//   aer_correctable_max = N|any     most corrected ones since boot (default 100)
bool parseExpectations(const std::string& text, Expectations* out, std::string* error) {
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        const std::string key = trim(line.substr(0, eq)), value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        bool ok = eq != std::string::npos;
        int number_value = 0;
        std::optional<bool> flag;
        if (!ok) {
        } else if (key == "gpus") {
            ok = parseInt(value, 0, &number_value);
            out->gpus = number_value;
        } else if (key == "link_at_capability") {
            ok = parseFlag(value, &out->linkAtCapability);
        } else if (key == "link_at_device_capability") {
            ok = parseFlag(value, &out->linkAtDeviceCapability);
        } else if (key == "acs") {
            // The expected ACS state is "off"; "any" stops checking it.
            ok = parseSwitch(value, &flag) && flag != true;
            out->acsOff = flag.has_value();
        } else if (key == "mps_min" || key == "mrrs_min") {
            ok = parseInt(value, 128, &number_value) && (number_value & (number_value - 1)) == 0 && number_value <= 4096;
            (key == "mps_min" ? out->mpsMin : out->mrrsMin) = number_value;
        } else if (key == "iommu") {
            ok = parseSwitch(value, &out->iommu);
        } else if (key == "completion_timeout_disable") {
            ok = parseSwitch(value, &out->completionTimeoutDisabled);
        } else if (key == "device_control_features") {
            ok = parseFlag(value, &out->deviceControlFeatures);
        } else if (key == "timeout") {
            ok = parseInt(value, 1, &out->timeoutSeconds);
        } else if (key == "aer_fatal_max") {
            ok = parseLimit(value, &out->aer.fatalMax);
        } else if (key == "aer_nonfatal_max") {
            ok = parseLimit(value, &out->aer.nonFatalMax);
        } else if (key == "aer_correctable_max") {
            ok = parseLimit(value, &out->aer.correctableMax);
        } else {
            *error = "line " + std::to_string(number) + ": unknown key \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "line " + std::to_string(number) + ": invalid value for \"" + key + "\"";
            return false;
        }
    }
    return true;
}

const char* severityName(Status severity) { return severity == Status::Ok ? "info" : report::statusName(severity); }

std::vector<Finding> judge(const HostState& state, const Expectations& expect) {
    std::vector<Finding> out;
    const auto add = [&](const char* check, const std::optional<std::string>& device, const std::string& observed,
                         const std::string& expected, Status severity, const std::string& remedy) {
        out.push_back({check, device, observed, expected, severity, remedy});
    };
    for (const auto& id : state.offline)
        add("gpu", id, "offline", "online", Status::Critical,
            "the GPU does not answer on the bus: check the kernel log, reset or reseat it");
    const int count = static_cast<int>(state.gpus.size());
    if (expect.gpus && count != *expect.gpus)
        add("gpu_count", std::nullopt, std::to_string(count), std::to_string(*expect.gpus),
            count < *expect.gpus ? Status::Critical : Status::Warning,
            "check that every GPU is seated and powered, or set gpus = " + std::to_string(count) +
                " in the expected state");
    if (expect.iommu) {
        bool on = false;
        for (const auto& g : state.gpus) on = on || g.iommu;
        if (!state.gpus.empty() && on != *expect.iommu)
            add("iommu", std::nullopt, onOff(on), onOff(*expect.iommu), Status::Warning,
                on ? "boot with iommu=pt, or intel_iommu=off / amd_iommu=off, on the kernel command line"
                   : "boot with intel_iommu=on or amd_iommu=on on the kernel command line");
    }
    for (const PciFunction* d : state.pathUnion()) {
        const std::string& id = d->busId;
        const bool isGpu = std::any_of(state.gpus.begin(), state.gpus.end(), [&](const GpuRecord& g) { return g.busId == id; });
        judgeAer(*d, expect.aer, out);
        const auto acsCap = d->reg(Reg::AcsCap), acsCtl = d->reg(Reg::AcsCtl);
        if (expect.acsOff && d->portType() == '6' && acsCap && *acsCap != 0 && acsCtl && *acsCtl != 0)
            add("acs", id, "on", "off", Status::Critical, std::string("gputuner --disable-acs") + kKeep);
        if (isDownstreamEnd(d->portType())) {
            const auto speed = d->field("link_speed"), width = d->field("link_width");
            const auto capSpeed = d->field("link_speed_cap"), capWidth = d->field("link_width_cap");
            if (speed && width && capSpeed && capWidth) {
                long wantSpeed = *capSpeed, wantWidth = *capWidth;
                if (const PciFunction* up = state.function(d->parent)) {
                    if (const auto s = up->field("link_speed_cap"); s && *s > 0) wantSpeed = std::min(wantSpeed, *s);
                    if (const auto w = up->field("link_width_cap"); w && *w > 0) wantWidth = std::min(wantWidth, *w);
                }
                const std::string observed = linkText(speedGTs(*speed), *width);
                if (*speed == 0 || *width == 0)
                    add("link", id, "down", linkText(speedGTs(wantSpeed), wantWidth), Status::Critical,
                        "the link did not train: reseat the card or its cable and check the slot in the firmware setup");
                else if (*speed < wantSpeed || *width < wantWidth) {
                    if (expect.linkAtCapability)
                        add("link", id, observed, linkText(speedGTs(wantSpeed), wantWidth), Status::Critical,
                            "reseat the card or its riser and check the slot's link speed in the firmware setup");
                } else if (*speed < *capSpeed || *width < *capWidth) {
                    add("link_limited", id, observed, linkText(speedGTs(*capSpeed), *capWidth),
                        expect.linkAtDeviceCapability ? Status::Critical : Status::Ok,
                        "the slot offers less than the device can do: use a faster slot, or accept it "
                        "(link_at_device_capability = no)");
                }
            }
        }
        // Root ports are left to the platform firmware, as in the trace.
        if (d->portType() == '4') continue;
        const auto devCap = d->reg(Reg::DevCap), devCtl = d->reg(Reg::DevCtl);
        const auto mpsSupported = d->field("mps_supported"), mps = d->field("mps"), mrrs = d->field("mrrs");
        if (devCap && devCtl && expect.mpsMin) {
            if ((128 << *mpsSupported) < *expect.mpsMin)
                add("mps_supported", id, std::to_string(128 << *mpsSupported), ">=" + std::to_string(*expect.mpsMin),
                    Status::Warning, "the device cannot take larger payloads: nothing to set; a device that can is needed");
            if ((128 << *mps) < *expect.mpsMin)
                add("mps", id, std::to_string(128 << *mps), ">=" + std::to_string(*expect.mpsMin), Status::Warning,
                    std::string(isGpu ? "gputuner --set-mps 1" : "gputuner --enable-extend") + kKeep);
        }
        if (expect.mrrsMin && mrrs && (128 << *mrrs) < *expect.mrrsMin)
            add("mrrs", id, std::to_string(128 << *mrrs), ">=" + std::to_string(*expect.mrrsMin), Status::Warning,
                std::string(isGpu ? "gputuner --set-mrrs " + mrrsOption(*expect.mrrsMin)
                                  : "gputuner --apply-profile with a higher mrrs for this port") + kKeep);
        if (expect.deviceControlFeatures && devCap && devCtl) {
            const std::string remedy = std::string("gputuner --enable-extend") + kKeep;
            if (d->field("ext_tag_supported") == 1 && d->field("ext_tag") == 0)
                add("ext_tag", id, "off", "on", Status::Warning, remedy);
            if (d->field("relaxed_ordering") == 0) add("relaxed_ordering", id, "off", "on", Status::Warning, remedy);
            if (d->field("no_snoop") == 0) add("no_snoop", id, "off", "on", Status::Warning, remedy);
        }
    }
    if (expect.completionTimeoutDisabled)
        for (const auto& g : state.gpus) {
            const PciFunction* f = state.function(g.busId);
            const auto disabled = f ? f->field("cto_disable") : std::nullopt;
            if (disabled && (*disabled != 0) != *expect.completionTimeoutDisabled)
                add("completion_timeout_disable", g.busId, onOff(*disabled != 0), onOff(*expect.completionTimeoutDisabled),
                    Status::Warning,
                    std::string("gputuner --set-timeoutDis ") + (*expect.completionTimeoutDisabled ? "1" : "0") + kKeep);
        }
    std::stable_sort(out.begin(), out.end(),
                     [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
    return out;
}

Status overallStatus(const HostState& state, const std::vector<Finding>& findings) {
    // No GPU at all: nothing to judge, whatever else was found.
    if (state.gpus.empty() && state.offline.empty()) return Status::Unknown;
    Status status = Status::Ok;
    for (const auto& f : findings) status = report::worse(status, f.severity);
    return status;
}

namespace {

std::string fit(std::string line) {
    if (line.size() > 80) line = line.substr(0, 77) + "...";
    return line;
}

std::string prefix(Status status) {
    switch (status) {
    case Status::Ok: return "OK: ";
    case Status::Warning: return "WARNING: ";
    case Status::Critical: return "CRITICAL: ";
    case Status::Unknown: break;
    }
    return "UNKNOWN: ";
}

}  // namespace

std::string checkLine(const HostState& state, const std::vector<Finding>& findings, bool linksChecked) {
    const Status status = overallStatus(state, findings);
    if (status == Status::Unknown) return unknownLine("no Quelvan GPU found");
    std::vector<const Finding*> problems;
    for (const auto& f : findings)
        if (f.severity != Status::Ok) problems.push_back(&f);
    const size_t n = state.gpus.size();
    if (problems.empty())
        return fit(prefix(status) + std::to_string(n) + (n == 1 ? " GPU" : " GPUs") +
                   (linksChecked ? ", links at capability" : ""));
    const Finding& f = *problems.front();
    std::string text = prefix(status) + (f.device ? *f.device + " " : "") + f.check + " " + f.observed +
                       ", expected " + f.expected;
    if (problems.size() > 1) text += " (+" + std::to_string(problems.size() - 1) + " more)";
    return fit(text);
}

std::string unknownLine(const std::string& reason) { return fit(prefix(Status::Unknown) + reason); }
