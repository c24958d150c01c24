// Decoding of a device's configuration space as sysfs hands it out (the `config` file): the
// PCI Express capability (port type, link registers) and the ACS extended capability. Pure:
// it takes the bytes and never reads a file. sysfs gives unprivileged readers only the first
// 64 bytes; what lies beyond the bytes given stays unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "place.h"

namespace pcie {

struct ConfigFacts {
    std::optional<uint16_t> vendor;
    std::optional<int> deviceType;  // Device/Port Type field: 0 endpoint, 4 root port, 5, 6, ...
    Link link;
    std::optional<bool> hasAcs;
    std::optional<uint16_t> acsControl;
};

// A function that reads all ones (gone from the bus) yields no facts at all.
ConfigFacts decodeConfig(const uint8_t* bytes, size_t size);

// RootPort, SwitchUpstream, SwitchDownstream for 4, 5, 6; Other for anything else.
PortType portTypeOf(int deviceType);

}  // namespace pcie
