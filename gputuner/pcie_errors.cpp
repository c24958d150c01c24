#include "pcie_errors.h"

#include <cstdio>
#include <set>

#include "report.h"

namespace {

using pcie::AerSeverity;
using report::Status;

constexpr AerSeverity kSeverities[] = {AerSeverity::Correctable, AerSeverity::NonFatal, AerSeverity::Fatal};

// Each device once: the ports of each GPU's path top down, then the GPU.
std::vector<const DeviceErrors*> devicesOnce(const std::vector<GpuErrors>& gpus) {
    std::vector<const DeviceErrors*> out;
    std::set<std::string> seen;
    for (const auto& g : gpus) {
        for (const auto& port : g.path)
            if (seen.insert(port.busId).second) out.push_back(&port);
        if (seen.insert(g.gpu.busId).second) out.push_back(&g.gpu);
    }
    return out;
}

std::string countText(const std::optional<pcie::AerFile>& file) {
    return file ? std::to_string(file->total) : "-";
}

std::optional<uint64_t> parseCount(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

}  // namespace

bool parseAerLimit(const std::string& key, const std::string& value, AerLimits* out, bool* valid) {
    std::optional<uint64_t>* limit = key == "aer_fatal_max"         ? &out->fatalMax
                                     : key == "aer_nonfatal_max"    ? &out->nonFatalMax
                                     : key == "aer_correctable_max" ? &out->correctableMax
                                                                    : nullptr;
    if (!limit) return false;
    const auto count = parseCount(value);
    *valid = value == "any" || count.has_value();
    if (*valid) *limit = count;
    return true;
}

std::vector<Finding> aerFindings(const std::vector<GpuErrors>& gpus, const AerLimits& limits) {
    std::vector<Finding> out;
    for (const DeviceErrors* d : devicesOnce(gpus)) {
        for (const auto& file : d->counts.unreadable)
            out.push_back({"aer_unreadable", d->busId, file, "kernel counter text", Status::Warning});
        const struct {
            AerSeverity severity;
            const char* check;
            const std::optional<uint64_t>& limit;
            Status status;
        } rules[] = {{AerSeverity::Fatal, "aer_fatal", limits.fatalMax, Status::Critical},
                     {AerSeverity::NonFatal, "aer_nonfatal", limits.nonFatalMax, Status::Warning},
                     {AerSeverity::Correctable, "aer_correctable", limits.correctableMax, Status::Warning}};
        for (const auto& rule : rules) {
            const auto& file = d->counts.of(rule.severity);
            if (rule.limit && file && file->total > *rule.limit)
                out.push_back({rule.check, d->busId, std::to_string(file->total),
                               (*rule.limit == 0 ? "0" : "<=" + std::to_string(*rule.limit)), rule.status});
        }
    }
    return out;
}

std::string errorsTable(const std::vector<GpuErrors>& gpus) {
    static const char* const kRoles[][2] = {{"gpu", "GPU"},
                                            {"root_port", "Root Port"},
                                            {"upstream_port", "Up Port"},
                                            {"downstream_port", "Down Port"}};
    char line[256];
    std::string out;
    std::snprintf(line, sizeof line, "%-14s %-10s %12s %10s %7s  %s\n", "DEVICE", "ROLE", "CORRECTABLE", "NONFATAL",
                  "FATAL", "ERRORS");
    out += line;
    for (const DeviceErrors* d : devicesOnce(gpus)) {
        std::string role = "Other";
        for (const auto& r : kRoles)
            if (d->role == r[0]) role = r[1];
        std::string detail;
        const auto& c = d->counts;
        if (!c.correctable && !c.nonFatal && !c.fatal && c.unreadable.empty()) detail = "no AER counters in sysfs";
        for (const auto severity : kSeverities) {
            const auto& file = c.of(severity);
            if (!file) continue;
            for (const auto& [name, count] : file->counters)
                if (count != 0)
                    detail += (detail.empty() ? "" : ", ") + name + " " + std::to_string(count) +
                              (severity == AerSeverity::Correctable ? "" : std::string(" (") +
                                                                             pcie::aerSeverityName(severity) + ")");
        }
        for (const auto& file : c.unreadable) detail += (detail.empty() ? "" : ", ") + file + " unreadable";
        std::snprintf(line, sizeof line, "%-14s %-10s %12s %10s %7s  ", d->busId.c_str(), role.c_str(),
                      countText(c.correctable).c_str(), countText(c.nonFatal).c_str(), countText(c.fatal).c_str());
        out += line + detail;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "\n";
    }
    return out;
}

nlohmann::ordered_json aerJson(const pcie::AerCounts& c) {
    nlohmann::ordered_json out;
    for (const auto severity : kSeverities) {
        const auto& file = c.of(severity);
        if (!file) {
            out[pcie::aerSeverityName(severity)] = nullptr;
            continue;
        }
        nlohmann::ordered_json counters = nlohmann::ordered_json::object();
        for (const auto& [name, count] : file->counters) counters[name] = count;
        out[pcie::aerSeverityName(severity)] = {{"total", file->total}, {"counters", counters}};
    }
    if (c.rootCorrectable || c.rootNonFatal || c.rootFatal)
        out["rootport_total"] = {{"correctable", report::orNull(c.rootCorrectable)},
                                 {"nonfatal", report::orNull(c.rootNonFatal)},
                                 {"fatal", report::orNull(c.rootFatal)}};
    else
        out["rootport_total"] = nullptr;
    out["unreadable"] = c.unreadable;
    return out;
}

void addAerSamples(std::vector<report::MetricFamily>& families, const std::vector<GpuErrors>& gpus) {
    report::MetricFamily family{"quelvan_pcie_aer_errors_total",
                                "PCIe errors the kernel's AER driver counted on the GPU or a port above it since "
                                "boot; error is the kernel's counter name, TOTAL_ERR_* the device's total.",
                                "counter",
                                {}};
    static const char* const kRootTotals[] = {"aer_rootport_total_err_cor", "aer_rootport_total_err_nonfatal",
                                              "aer_rootport_total_err_fatal"};
    static const char* const kTotals[] = {"TOTAL_ERR_COR", "TOTAL_ERR_NONFATAL", "TOTAL_ERR_FATAL"};
    for (size_t index = 0; index < gpus.size(); ++index) {
        const auto& g = gpus[index];
        const auto add = [&](const DeviceErrors& d, bool port) {
            const auto sample = [&](AerSeverity severity, const std::string& error, uint64_t count) {
                report::Labels l = report::deviceLabels(static_cast<int>(index), g.gpu.busId);
                if (port) l.emplace_back("device", d.busId);
                l.emplace_back("severity", pcie::aerSeverityName(severity));
                l.emplace_back("error", error);
                family.samples.push_back({l, static_cast<double>(count)});
            };
            for (size_t s = 0; s < 3; ++s) {
                const auto& file = d.counts.of(kSeverities[s]);
                if (file) {
                    for (const auto& [name, count] : file->counters) sample(kSeverities[s], name, count);
                    sample(kSeverities[s], kTotals[s], file->total);
                }
            }
            const std::optional<uint64_t> roots[] = {d.counts.rootCorrectable, d.counts.rootNonFatal,
                                                     d.counts.rootFatal};
            for (size_t s = 0; s < 3; ++s)
                if (roots[s]) sample(kSeverities[s], kRootTotals[s], *roots[s]);
        };
        add(g.gpu, false);
        for (const auto& port : g.path) add(port, true);
    }
    if (!family.samples.empty()) families.push_back(std::move(family));
}
