// The connection type of a GPU pair, from their two places alone (no I/O):
//   X     the same GPU
//   PIX   both below one PCIe switch (the path crosses at most one switch)
//   PXB   through several switches, without reaching the root port
//   PHB   through a PCIe host bridge: the same host bridge, but the path reaches a root port
//   NODE  across host bridges within one NUMA node
//   SYS   across NUMA nodes
// A pair on different host bridges is NODE only when both NUMA nodes are known and equal; an
// unknown node gives SYS, since nothing shows the two share a socket.
// Whatever the type, a switch downstream port on the path with ACS P2P Request or Completion
// Redirect enabled sends the pair's traffic up to the root complex: the pair is marked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "place.h"

namespace pcie {

enum class Connection { Self, Pix, Pxb, Phb, Node, Sys };

// "X", "PIX", "PXB", "PHB", "NODE", "SYS".
const char* connectionName(Connection type);

struct PairPath {
    Connection type = Connection::Sys;
    // Bus IDs of the ports the traffic crosses, from a's side to b's; empty for X. Pairs on
    // different host bridges list a's ports up to its root port, then b's down from its own.
    std::vector<std::string> portsBetween;
    // True when a downstream port among them redirects; null when no port redirects but the
    // ACS state of one of them is unknown.
    std::optional<bool> acsRedirect;
    std::vector<std::string> redirectingPorts;  // the downstream ports that redirect
};

PairPath classify(const GpuPlace& a, const GpuPlace& b);

}  // namespace pcie
