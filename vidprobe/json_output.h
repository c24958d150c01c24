// The result record of vidprobe and its --json document (docs/schema/vidprobe.v1.schema.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"
#include "report.h"
#include "report/report.h"
#include "sweep.h"

constexpr int kVidprobeSchemaVersion = 1;
inline constexpr const char* kVidprobeVersion = "5.5.72";

struct InstanceResult {
    int index = 0;
    int codec = 0;
    std::string input;
    bool decoder = false;  // the decoder could be created
    int64_t frames = 0;
    std::optional<double> fps;  // null when the instance was not seen both decoding and finished
    uint32_t damagedPackets = 0;
    std::optional<std::string> error; // why the instance failed
};

// What one run of the instances left behind, per instance.
struct RoundOutcome {
    std::vector<bool> created;  // the decoder could be created
    std::vector<InstanceTiming> timings;
    std::vector<int64_t> frames;
    std::vector<uint32_t> damagedPackets;
    std::vector<std::string> failures;  // empty: no failure
    RateReport rate;
};

struct VidResult {
    std::optional<int> gpu;  // position in bus order among the GPUs the run sees
    std::optional<std::string> pciBusId;
    std::vector<InstanceResult> instances;
    int64_t totalFrames = 0;
    std::optional<double> fps, perInstanceFps;  // the rate line's figures
    std::optional<double> minFps;
    std::optional<SweepResult> sweep;  // in a sweep, instances and totals are those of its last count
    std::optional<std::string> error;
    report::Status status = report::Status::Unknown;
};

// Judged against --min-fps on the total rate; a failed instance, one without a decoder or one
// that decoded no frame makes the status unknown.
VidResult collectResult(const RunConfig& config, const RoundOutcome& round);

nlohmann::ordered_json vidprobeDocument(const VidResult& result);
