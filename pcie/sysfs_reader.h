// Builds GPU places and AER counters from sysfs alone, for programs that do not run setpci
// (xferclock, the emulated platform). The sysfs root is a parameter so tests hand it a fake
// host directly, without root or a mount namespace; programs pass the default "/sys".
//
// A device is found through <root>/bus/pci/devices/<bus id>, followed to its real directory
// <root>/devices/pci<domain>:<bus>/<root port>/.../<bus id>; each directory on the way is a
// port. Its `config` file gives the port type, links and ACS; as an unprivileged user sysfs
// gives only the first 64 bytes, so the reader then takes the links from the
// max_link_*/current_link_* files and the port types from the ports' order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aer.h"
#include "place.h"

namespace pcie {

struct Sysfs {
    std::string root = "/sys";
};

// The Quelvan PCI vendor ID (configure-time constant).
uint16_t quelvanVendorId();

// True for "dddd:bb:dd.f" in lower-case hexadecimal (a domain of 4 to 8 digits), as sysfs
// names devices; nothing else is ever joined into a path.
bool isBusId(const std::string& text);

// A device's place in the sysfs tree, from its canonical path relative to <root>/devices
// ("pci0000:3a/0000:3a:00.0/0000:3b:00.0"): the host bridge and the bus IDs from the root port
// down to the device itself. Null for a path of another shape.
struct DevicePath {
    std::string hostBridge;
    std::vector<std::string> busIds;
};
std::optional<DevicePath> parseDevicePath(const std::string& relative);

// The GPUs of vendorId in bus ID order: every function of that vendor except device 0x0212,
// the same rule gputuner counts GPUs by, so indexes agree between the programs.
std::vector<std::string> listGpus(const Sysfs& sysfs, uint16_t vendorId);

// Null, with the reason in *error when given, when the bus ID is not a device of this host.
std::optional<GpuPlace> readPlace(const Sysfs& sysfs, const std::string& busId, std::string* error = nullptr);

// The AER counter files of one device (a GPU or a port).
AerCounts readAer(const Sysfs& sysfs, const std::string& busId);

}  // namespace pcie
