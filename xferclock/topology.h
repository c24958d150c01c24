// The identity of the runtime's GPUs (bus ID, index in bus order) and the connection type of
// each measured pair, read from sysfs by bus ID through the shared PCIe library, so a matrix
// says why a pair is slow.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "json_output.h"

// Every GPU the runtime counts, by device index (a checked runtime call per GPU).
std::map<int, GpuIdentity> gpu_identities();

// The pairs among devices, in both orders; a pair whose GPUs sysfs does not show is left out.
std::map<std::pair<int, int>, PairTopology> pair_topology(const std::vector<int>& devices,
                                                          const std::map<int, GpuIdentity>& identity,
                                                          const std::string& sysfs_root = "/sys");
