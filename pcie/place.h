// What the host tells about one GPU's place on the PCIe fabric, as plain records with no I/O:
// its host bridge, the chain of ports from its root port down to it, each end's link
// registers, and the NUMA node and CPUs near it. The sysfs reader (sysfs_reader.h) fills them;
// gputuner's scan can fill them from the registers it already reads. Unknown values stay null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pcie {

// PCI Express Device/Port Type of a port on the path.
enum class PortType { RootPort, SwitchUpstream, SwitchDownstream, Other };

// Link Capabilities against Link Status of one device. Speeds keep the register encoding
// (1 = 2.5GT/s, 2 = 5GT/s, 3 = 8GT/s, 4 = 16GT/s, 5 = 32GT/s, 6 = 64GT/s); 0 in the status
// fields means the link is down.
struct Link {
    std::optional<int> capSpeed, capWidth;
    std::optional<int> speed, width;
};

// The transfer rate of a speed encoding, in GT/s; nothing for 0 (down) or an unknown code.
inline std::optional<double> speedGTs(long code) {
    static constexpr double kSpeeds[] = {2.5, 5, 8, 16, 32, 64};
    if (code < 1 || code > 6) return std::nullopt;
    return kSpeeds[code - 1];
}

// ACS Control bits that send peer-to-peer traffic up to the root complex.
constexpr uint16_t kAcsRequestRedirect = 1u << 2;
constexpr uint16_t kAcsCompletionRedirect = 1u << 3;

struct Port {
    std::string busId;  // "0000:3a:00.0"
    PortType type = PortType::Other;
    Link link;
    // Null when the extended configuration space could not be read (sysfs gives it to root only).
    std::optional<bool> hasAcs;
    std::optional<uint16_t> acsControl;  // set when hasAcs is true and the register was read
};

struct GpuPlace {
    std::string busId;       // "0000:3d:00.0"
    std::string hostBridge;  // "pci0000:3a", the directory the path starts from
    std::vector<Port> ports;  // root port first, then down to the port right above the GPU
    Link link;                // the GPU's own link
    std::optional<int> numaNode;        // null for a missing file, -1 or text that is no number
    std::optional<std::string> cpuList;  // local_cpulist, e.g. "0-23,48-71"
};

}  // namespace pcie
