// The PCIe error counters (AER) of the GPUs and the ports on their paths: the judgement of
// --check, the --errors table, and their part of the JSON records and the metrics.
// A count the kernel does not publish stays unknown (null, no sample), never 0.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "health.h"
#include "metrics.h"
#include "pcie/aer.h"

// Highest total of each severity a device may show; null switches the rule off ("any").
struct AerLimits {
    std::optional<uint64_t> fatalMax = 0;
    std::optional<uint64_t> nonFatalMax = 0;
    // The counters run since boot, so a healthy host can show a few corrected errors.
    std::optional<uint64_t> correctableMax = 100;
};

// "aer_fatal_max" and so on: a count or "any". False for another key; *valid says whether the
// value could be read.
bool parseAerLimit(const std::string& key, const std::string& value, AerLimits* out, bool* valid);

struct DeviceErrors {
    std::string busId;
    std::string role;  // "gpu", "root_port", "upstream_port", "downstream_port", "other"
    pcie::AerCounts counts;
};

struct GpuErrors {
    DeviceErrors gpu;
    std::vector<DeviceErrors> path;  // the ports above the GPU, root port first
};

// Any fatal error above the limit is critical, non-fatal and corrected ones above theirs a
// warning, and so is a counter file that exists but cannot be read. Each
// device is judged once, however many GPUs lie below it.
std::vector<Finding> aerFindings(const std::vector<GpuErrors>& gpus, const AerLimits& limits);

// The --errors table: every device once, from each root port down to its GPUs.
std::string errorsTable(const std::vector<GpuErrors>& gpus);

// {"correctable": {"total": N, "counters": {...}} or null, "nonfatal", "fatal",
//  "rootport_total": {"correctable", "nonfatal", "fatal"} (root ports) or null}
nlohmann::ordered_json aerJson(const pcie::AerCounts& counts);

// quelvan_pcie_aer_errors_total, one series per counter the kernel publishes, labelled
// gpu, pci_bus_id (the GPU), device (the port, when it is one), severity and error.
void addAerSamples(std::vector<report::MetricFamily>& families, const std::vector<GpuErrors>& gpus);
