// The emulated GPUs placed on a real PCIe host: when the host (or a fake one bound over /sys)
// holds Quelvan GPUs, the emulated GPUs are those, with their bus IDs and NUMA nodes, and a copy
// takes the time a documented model of the host's links gives instead of the memory move's own.
// Without such a host nothing here changes the platform.
//
// The model, per direction of a copy (PCIe links are full duplex):
//   link rate      lanes x GT/s x line-code efficiency (8b/10b up to 5GT/s, 128b/130b from
//                  8GT/s) / 8 x kPacketEfficiency, from each link's trained speed and width
//   host <-> GPU   the slowest link from the GPU up to its root port (the switch's upstream link
//                  is shared by every GPU below it); kHostLatencyNs plus kHopNs per port crossed
//   pageable host  the copy is staged through a pinned buffer at kPageableStagingGBps
//   GPU <-> GPU    peer access on: the slowest link on the path, times the root complex's
//                  forwarding factor when the path reaches it (PHB kPhbFactor, NODE kNodeFactor,
//                  SYS kSysFactor); a pair an ACS redirect sends up to the root port crosses
//                  both GPUs' whole chains and the root complex (kPhbFactor).
//                  Peer access off: staged through host memory, the source's host copy then
//                  the destination's.
// Copies on one stream add their modelled times to that stream's clock, and events record it,
// so the event-timed figure of a batch is its modelled time exactly (concurrency between GPUs
// is not modelled).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pcie/place.h"

inline constexpr double kPacketEfficiency = 0.85;
inline constexpr double kHostLatencyNs = 1500;
inline constexpr double kHopNs = 100;
inline constexpr double kRootComplexNs = 500;
inline constexpr double kSocketNs = 1000;
inline constexpr double kPageableStagingGBps = 8;
inline constexpr double kPhbFactor = 0.5;
inline constexpr double kNodeFactor = 0.4;
inline constexpr double kSysFactor = 0.25;

struct SimPathModel {
    double gbps = 0;       // bytes per nanosecond
    double latency_ns = 0;
};

struct SimPeerModel {
    SimPathModel peer;    // peer access on
    SimPathModel staged;  // peer access off: through host memory
};

struct SimHostModel {
    std::vector<std::string> bus_ids;  // bus order
    std::vector<int> numa_nodes;       // -1 when unknown
    std::vector<SimPathModel> host;    // per GPU
    std::vector<std::vector<SimPeerModel>> pairs;  // [src][dst]
};

// GB/s of one direction of a link; nullopt for a link whose speed or width is unknown or down.
std::optional<double> sim_link_gbps(const pcie::Link& link);

// The model of GPUs at these places (bus order).
SimHostModel sim_model_host(const std::vector<pcie::GpuPlace>& places);

// Time of one copy under a path model.
double sim_path_ns(const SimPathModel& path, size_t bytes);

// The host model the platform runs under, read once from QUELVAN_SIM_HOST: unset or "auto"
// reads /sys and uses it when it holds Quelvan GPUs; "none" never models; any other value is
// the root of a sysfs tree to read (a fake host written for a test). Null without a host.
const SimHostModel* sim_host_model();
