// The GPU-to-GPU connection matrix of --matrix: the connection type of every GPU pair, whether
// ACS redirects the pair, and each GPU's CPU and NUMA affinity. The pairs are computed once
// from the GPUs' places (pcie/); the text and the JSON are renderers of them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pcie/connection.h"

struct ConnectionMatrix {
    std::vector<pcie::GpuPlace> gpus;              // in bus ID order: the index is the GPU number
    std::vector<std::vector<pcie::PairPath>> pairs;  // pairs[i][j]
};

ConnectionMatrix connectionMatrix(std::vector<pcie::GpuPlace> gpus);

// The table, one row and one column per GPU, then the affinities and the legend.
std::string matrixText(const ConnectionMatrix& m);

// One record per unordered pair (i < j): the two GPUs, their bus IDs, the type, the ports
// between them, whether ACS redirects it and through which ports.
nlohmann::ordered_json connectionsJson(const ConnectionMatrix& m);
