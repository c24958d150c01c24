// The result record of xferclock and its --json document (docs/schema/xferclock.v1.schema.json).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bandwidth.h"
#include "report/report.h"

constexpr int kXferclockSchemaVersion = 1;

struct XferMeasurement {
    int device = 0;
    int64_t size = 0;
    double gpu_us = 0, cpu_us = 0;
    report::Status status = report::Status::Ok;  // critical above --max-latency-us
};

// Where a GPU is: its bus ID and its index in bus order among every GPU of the platform.
struct GpuIdentity {
    std::string bus_id;  // "" when the runtime does not tell
    std::optional<int> gpu;
};

struct XferBandwidth {
    BandwidthFigure figure;
    report::Status status = report::Status::Ok;  // critical below --min-bandwidth
};

// What sysfs says of the path between a pair, by bus ID; null when the host does not show it.
struct PairTopology {
    std::optional<std::string> connection;  // "PIX", "PXB", "PHB", "NODE", "SYS"
    std::optional<bool> acs_redirect;
};

struct XferPair {
    PairFigure figure;
    PairTopology topology;
    report::Status status = report::Status::Ok;  // critical: wrong data, or below --min-bandwidth
};

struct XferResult {
    std::string direction;  // "h2d" or "d2h"
    int repeats = 0;
    std::optional<double> max_latency_us;
    std::vector<XferMeasurement> measurements;
    std::optional<std::string> error;
    report::Status status = report::Status::Unknown;

    std::string kind = "latency";  // "latency", "bandwidth" or "p2p"
    bool modelled = false;         // copy times from the host model, not measured
    std::map<int, GpuIdentity> identity;  // by runtime device index
    std::optional<int> samples;
    std::optional<double> min_bandwidth_gbps;
    std::optional<std::string> memory;  // --bandwidth: "pinned" or "pageable"
    std::vector<XferBandwidth> bandwidth;
    std::optional<int64_t> pair_size;
    std::vector<XferPair> pairs;
};

// Judges bandwidth figures against --min-bandwidth (median) into the result.
void judge_bandwidth(XferResult& result, const std::vector<BandwidthFigure>& figures);
// Judges pairs: wrong data is critical, as is a median below --min-bandwidth (peer access on, or
// staged when the runtime gives no peer access).
void judge_pairs(XferResult& result, const std::vector<PairFigure>& figures,
                 const std::map<std::pair<int, int>, PairTopology>& topology);

// The figures of run_test as a record, judged against the threshold; unknown without a device.
XferResult collect_results(const std::vector<int>& devices, const std::vector<int64_t>& sizes, int repeats,
                           const std::vector<float>& host_latency, const std::vector<float>& gpu_latency, int mode,
                           std::optional<double> max_latency_us);

nlohmann::ordered_json xferclock_document(const XferResult& result, const std::string& version);
