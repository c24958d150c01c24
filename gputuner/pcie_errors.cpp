// The PCIe error counters (AER) of the GPUs and the ports on their paths, as the scan read them:
// the --errors table, their part of the JSON records and of the metrics.
#include <cstdio>
#include <set>

#include "gputuner.h"

namespace {

using pcie::AerSeverity;

// The order here fixes the index s used everywhere below, so kTotals[s], kRootTotals[s] and the
// received and roots arrays all speak of the same severity; reordering one of these lists means
// reordering all of them.
constexpr AerSeverity kSeverities[] = {AerSeverity::Correctable, AerSeverity::NonFatal, AerSeverity::Fatal};
// The kernel's name of each severity's total, and of the root port's count of what it received.
constexpr const char* kTotals[] = {"TOTAL_ERR_COR", "TOTAL_ERR_NONFATAL", "TOTAL_ERR_FATAL"};
// These names are sampled only when the counts hold a root-port value for that severity, so a
// device that is not a root port adds none of them.
constexpr const char* kRootTotals[] = {"aer_rootport_total_err_cor", "aer_rootport_total_err_nonfatal",
                                       "aer_rootport_total_err_fatal"};

// Each device once: the ports of each GPU's path from the root port down, then the GPU.
std::vector<const PciFunction*> devicesOnce(const HostState& state) {
    // Functions absent from the state are skipped and never marked as seen, so a later GPU that
    // does find one still lists it.
    std::vector<const PciFunction*> out;
    // Keyed on the bus ID, so a switch port that lies above several GPUs is listed once, at the
    // place of the first GPU that reaches it.
    std::set<std::string> seen;
    for (const GpuRecord& g : state.gpus) {
        // g.path lists the nearest port first, so reversing it puts the root port first; the GPU
        // itself is then appended last.
        std::vector<std::string> chain(g.path.rbegin(), g.path.rend());
        chain.push_back(g.busId);
        for (const auto& id : chain)
            if (const PciFunction* f = state.function(id); f && seen.insert(id).second) out.push_back(f);
    }
    return out;
}

// The GPU test comes before the port type, so an endpoint that is not a GPU falls to "Other";
// gpuIds() builds a fresh set on each call.
std::string roleText(const HostState& state, const PciFunction& f) {
    if (state.gpuIds().count(f.busId)) return "GPU";
    switch (f.portType()) {
    case '4': return "Root Port";
    case '5': return "Up Port";
    case '6': return "Down Port";
    default: return "Other";
    }
}

// "-" marks a severity whose counter file the kernel does not publish, which is kept apart from a
// published total of 0.
std::string totalText(const std::optional<pcie::AerFile>& file) { return file ? std::to_string(file->total) : "-"; }

// "RxErr 3, MalfTLP 1 (fatal)": every counter that is not 0, and what could not be read.
std::string details(const pcie::AerCounts& c) {
    std::vector<std::string> parts;
    // Only a device with no file and nothing unreadable takes this text; a device whose counters
    // are all 0 falls through and yields "", leaving its ERRORS column blank.
    if (!c.correctable && !c.nonFatal && !c.fatal && c.unreadable.empty()) return "no AER counters in sysfs";
    for (const auto severity : kSeverities) {
        const auto& file = c.of(severity);
        if (!file) continue;
        // Correctable counts carry no tag, the others the severity's name in parentheses; for
        // example, a non-fatal counter MalfTLP at 1 gives "MalfTLP 1" followed by that tag.
        const std::string tag = severity == AerSeverity::Correctable ? "" : std::string(" (") + pcie::aerSeverityName(severity) + ")";
        for (const auto& [name, count] : file->counters)
            if (count != 0) parts.push_back(name + " " + std::to_string(count) + tag);
    }
    // A root port also counts what the devices below it reported to it.
    const std::optional<uint64_t> received[] = {c.rootCorrectable, c.rootNonFatal, c.rootFatal};
    // Received counts follow the per-counter entries, and unreadable files come last.
    for (size_t s = 0; s < 3; ++s)
        if (received[s].value_or(0) != 0)
            parts.push_back("received " + std::to_string(*received[s]) + " " + pcie::aerSeverityName(kSeverities[s]));
    for (const auto& file : c.unreadable) parts.push_back(file + " unreadable");
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

// The header and the rows share the same column widths, so the columns line up whatever the bus ID
// or the totals.
std::string renderErrors(const HostState& state) {
    char line[256];
    std::snprintf(line, sizeof line, "%-14s %-10s %12s %10s %7s  %s\n", "DEVICE", "ROLE", "CORRECTABLE", "NONFATAL",
                  "FATAL", "ERRORS");
    std::string out = line;
    for (const PciFunction* f : devicesOnce(state)) {
        const pcie::AerCounts& c = f->aer;
        std::snprintf(line, sizeof line, "%-14s %-10s %12s %10s %7s  ", f->busId.c_str(), roleText(state, *f).c_str(),
                      totalText(c.correctable).c_str(), totalText(c.nonFatal).c_str(), totalText(c.fatal).c_str());
        // The format ends in two blanks before ERRORS, so a row with empty details would end in
        // spaces; the loop below trims them.
        std::string row = line + details(c);
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row + "\n";
    }
    return out;
}

// Each severity key is written even when its file is missing (as null), so every record has the
// same keys in the same order; ordered_json keeps insertion order.
nlohmann::ordered_json aerJson(const pcie::AerCounts& c) {
    nlohmann::ordered_json out;
    for (const auto severity : kSeverities) {
        const auto& file = c.of(severity);
        nlohmann::ordered_json counters = nlohmann::ordered_json::object();
        if (file)
            for (const auto& [name, count] : file->counters) counters[name] = count;
        out[pcie::aerSeverityName(severity)] =
            file ? nlohmann::ordered_json{{"total", file->total}, {"counters", counters}} : nlohmann::ordered_json();
    }
    // This key is set to null first so that it keeps its place in the order; it is replaced only
    // when at least one root count is known, and each unknown count inside it still goes through
    // orNull.
    out["rootport_total"] = nullptr;
    if (c.rootCorrectable || c.rootNonFatal || c.rootFatal)
        out["rootport_total"] = {{"correctable", report::orNull(c.rootCorrectable)},
                                 {"nonfatal", report::orNull(c.rootNonFatal)},
                                 {"fatal", report::orNull(c.rootFatal)}};
    // Written even when empty, as an empty array.
    out["unreadable"] = c.unreadable;
    return out;
}

// The walk goes from the GPU upward with no deduplication, unlike devicesOnce: a port shared by
// two GPUs is sampled once under each GPU's labels, and the gpu and pci_bus_id labels tell those
// series apart.
void addAerSamples(std::vector<report::MetricFamily>& families, const HostState& state) {
    report::MetricFamily family{"quelvan_pcie_aer_errors_total",
                                "PCIe errors the kernel's AER driver counted since boot on the GPU, or on the port "
                                "in device; error is the kernel's counter name, TOTAL_ERR_* the device's total.",
                                "counter",
                                {}};
    for (size_t index = 0; index < state.gpus.size(); ++index) {
        const GpuRecord& g = state.gpus[index];
        std::vector<std::string> chain{g.busId};
        chain.insert(chain.end(), g.path.rbegin(), g.path.rend());
        for (const auto& id : chain) {
            const PciFunction* f = state.function(id);
            if (!f) continue;
            const auto sample = [&](size_t s, const std::string& error, uint64_t count) {
                report::Labels l = report::deviceLabels(static_cast<int>(index), g.busId);
                // Only ports get the device label; the GPU's own samples are named by pci_bus_id
                // alone.
                if (id != g.busId) l.emplace_back("device", id);
                l.emplace_back("severity", pcie::aerSeverityName(kSeverities[s]));
                l.emplace_back("error", error);
                family.samples.push_back({l, static_cast<double>(count)});
            };
            const std::optional<uint64_t> roots[] = {f->aer.rootCorrectable, f->aer.rootNonFatal, f->aer.rootFatal};
            for (size_t s = 0; s < 3; ++s) {
                if (const auto& file = f->aer.of(kSeverities[s])) {
                    for (const auto& [name, count] : file->counters) sample(s, name, count);
                    // The total goes into the same family, with the kernel's total name as its
                    // error label, next to the individual counters.
                    sample(s, kTotals[s], file->total);
                }
                if (roots[s]) sample(s, kRootTotals[s], *roots[s]);
            }
        }
    }
    // With no sample at all, the family is left out rather than published empty.
    if (!family.samples.empty()) families.push_back(std::move(family));
}
