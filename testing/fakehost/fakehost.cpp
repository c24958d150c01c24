/*
 * Builds fake PCI device records and writes them out as a sysfs-like tree. Each Device names its
 * parent by bus ID, and directory paths, bus-number registers and subordinate ranges all come from
 * walking those parent links in the flat list. writeHost goes through the list once; for each
 * record, writeDevice creates the nested directory, a 4096-byte config image from configBytes, the
 * text attribute files, optional BAR windows and links. demoHost and randomHost only assemble
 * lists through the builders, and devicePath, configPath and readConfig locate and read back what
 * was written, given the same list.
 */
#include "fakehost.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace fakehost {
namespace {

// Linear search by exact bus-ID text; the first match wins, so a duplicate ID hides later records,
// and null means no such record.
const Device* findDevice(const std::vector<Device>& devices, const std::string& busId) {
    for (const auto& d : devices)
        if (d.busId == busId) return &d;
    return nullptr;
}

// The bus byte of "dddd:bb:dd.f"; 0 for a text too short to hold one.
int busNumber(const std::string& busId) {
    // substr(5, 2) takes the two hex digits after the domain, so "0000:3b:00.0" gives 0x3b = 59;
    // non-hex text there parses as 0.
    return busId.size() >= 7 ? static_cast<int>(std::strtol(busId.substr(5, 2).c_str(), nullptr, 16)) : 0;
}

// Path of the device directory relative to DIR/devices, e.g. pci0000:3a/0000:3a:00.0/0000:3b:00.0.
std::string relativeDevicePath(const std::vector<Device>& devices, const Device& d) {
    std::string path = d.busId;
    const Device* cur = &d;
    // Prefixes each ancestor's ID while walking up, stopping at a record without parent, at a
    // parent not in the list, or after 64 steps so a parent cycle cannot loop forever.
    for (int depth = 0; !cur->parent.empty() && depth < 64; ++depth) {
        const Device* up = findDevice(devices, cur->parent);
        if (!up) break;
        path = up->busId + "/" + path;
        cur = up;
    }
    // The top directory is named from the topmost record's first seven characters: for demo GPU
    // 0000:3d:00.0 the chain 3c, 3b, 3a gives
    // pci0000:3a/0000:3a:00.0/0000:3b:00.0/0000:3c:00.0/0000:3d:00.0.
    return "pci" + cur->busId.substr(0, 7) + "/" + path;
}

// Highest bus number below a bridge, for its subordinate bus register.
int subordinateBus(const std::vector<Device>& devices, const Device& bridge) {
    // Recurses through all children and keeps the largest bus met, starting from the bridge's own:
    // demo root port 3a reaches the GPUs on 3d to 40, giving 0x40.
    int highest = busNumber(bridge.busId);
    for (const auto& d : devices)
        if (d.parent == bridge.busId) highest = std::max(highest, subordinateBus(devices, d));
    return highest;
}

// Little-endian, lowest byte first, with no bounds check: offset + width must stay inside the
// buffer.
void put(std::vector<uint8_t>& c, uint32_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) c[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Lays out a type 0 or type 1 header, a PM capability at kPmCap chained to the PCI Express
// capability at kExpCap, and ACS as the only extended capability at kAcsCap.
std::vector<uint8_t> configBytes(const std::vector<Device>& devices, const Device& d) {
    std::vector<uint8_t> c(4096, 0);
    // An offline device reads all ones throughout, as config reads of an absent device do.
    if (d.offline) return std::vector<uint8_t>(4096, 0xff);
    // Every role but Endpoint, PciBridge included, gets a type 1 header with bus numbers instead
    // of a BAR.
    const bool bridge = d.role != Role::Endpoint;
    put(c, 0x00, d.vendor, 2);
    put(c, 0x02, d.device, 2);
    put(c, 0x04, d.command, 2);
    put(c, 0x06, 0x0010, 2);  // status: capability list present
    // Revision ID 1 in the low byte, the 24-bit class code in the three bytes above it.
    put(c, 0x08, (d.classCode << 8) | 0x01, 4);
    put(c, 0x0e, bridge ? 0x01 : 0x00, 1);
    if (bridge) {
        // Secondary is the lowest bus among direct children, 0x3c for 0000:3b:00.0; with no
        // children it is own bus + 1, and subordinate is at least secondary.
        int secondary = 0xff;
        for (const auto& child : devices)
            if (child.parent == d.busId) secondary = std::min(secondary, busNumber(child.busId));
        if (secondary == 0xff) secondary = busNumber(d.busId) + 1;
        put(c, 0x18, busNumber(d.busId), 1);
        put(c, 0x19, secondary, 1);
        put(c, 0x1a, std::max(secondary, subordinateBus(devices, d)), 1);
    } else {
        put(c, 0x10, d.bar0 | 0xc, 8);  // 64-bit prefetchable memory BAR
    }
    put(c, 0x34, kPmCap, 1);
    // Power Management: version 3, next is the PCI Express capability.
    put(c, kPmCap + 0, 0x01, 1);
    put(c, kPmCap + 1, d.expressCap ? kExpCap : 0, 1);
    put(c, kPmCap + 2, 0x0003, 2);
    put(c, kPmCap + 4, d.pmControl, 2);
    if (!d.expressCap) return c;
    // PCI Express capability, version 2.
    put(c, kExpCap + 0x00, 0x10, 1);
    // Device/Port Type in bits 7:4 beside capability version 2, so RootPort (4) gives 0x0042.
    put(c, kExpCap + 0x02, 0x0002 | (static_cast<unsigned>(d.role) << 4), 2);
    put(c, kExpCap + 0x04, d.devCap, 4);
    put(c, kExpCap + 0x08, d.devCtl, 2);
    // Speed in bits 3:0, width from bit 4: cap 4 and width 16 give 0x104.
    put(c, kExpCap + 0x0c, d.linkSpeedCap | (d.linkWidthCap << 4), 4);
    put(c, kExpCap + 0x12, d.linkSpeed | (d.linkWidth << 4), 2);
    put(c, kExpCap + 0x28, d.devCtl2, 2);
    // One bit per speed from bit 1: cap 4 gives ((1 << 4) - 1) << 1 = 0x1e.
    put(c, kExpCap + 0x2c, ((1u << d.linkSpeedCap) - 1) << 1, 4);  // supported speeds vector
    put(c, kExpCap + 0x30, d.linkSpeedCap, 2);                      // target link speed
    // Reached only with the Express capability, since the early return above leaves extended space
    // empty otherwise.
    if (d.acs) {
        put(c, kAcsCap + 0, 0x0001000d, 4);  // ACS, version 1, last extended capability
        put(c, kAcsCap + 4, d.acsCap, 1);
        put(c, kAcsCap + 6, d.acsCtl, 1);
    }
    return c;
}

bool writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

bool writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Zero-padded to at least digits hex digits after 0x: hex(0x3b, 4) is "0x003b"; wider values are
// not cut.
std::string hex(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return buf;
}

// The sysfs resource file: one "start end flags" line per BAR, ROM and bridge window.
std::string resourceText(const Device& d) {
    std::string text;
    const std::string zero = hex(0, 16) + " " + hex(0, 16) + " " + hex(0, 16) + "\n";
    // Always thirteen lines; only an endpoint gets non-zero ones, index 0 when bar0 is set and
    // index 2 when resource2 is.
    for (int i = 0; i < 13; ++i) {
        if (d.role == Role::Endpoint && i == 0 && d.bar0) {
            // BAR0 spans 16 MiB: the demo GPU on bus 0x3d has bar0 0x203d0000000, so the line ends
            // at 0x203d0ffffff.
            text += hex(d.bar0, 16) + " " + hex(d.bar0 + 0xffffff, 16) + " " + hex(0x14220c, 16) + "\n";
        } else if (d.role == Role::Endpoint && i == 2 && d.resource2) {
            // Region 2 follows that 16 MiB, starting at 0x203d1000000 for the same GPU.
            const uint64_t base = d.bar0 + 0x1000000;
            text += hex(base, 16) + " " + hex(base + d.resource2Size - 1, 16) + " " + hex(0x14220c, 16) + "\n";
        } else {
            text += zero;
        }
    }
    return text;
}

// Each write is ANDed into ok, so after the first failure later file writes are skipped by
// short-circuit, while directories and links are still attempted.
bool writeDevice(const fs::path& root, const std::vector<Device>& devices, const Device& d) {
    const fs::path dir = root / "devices" / relativeDevicePath(devices, d);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    bool ok = writeBytes(dir / "config", configBytes(devices, d));
    ok = ok && writeFile(dir / "vendor", hex(d.vendor, 4) + "\n");
    ok = ok && writeFile(dir / "device", hex(d.device, 4) + "\n");
    ok = ok && writeFile(dir / "class", hex(d.classCode, 6) + "\n");
    ok = ok && writeFile(dir / "irq", "0\n");
    ok = ok && writeFile(dir / "resource", resourceText(d));
    if (!d.numaNode.empty()) ok = ok && writeFile(dir / "numa_node", d.numaNode + "\n");
    if (!d.cpuList.empty()) ok = ok && writeFile(dir / "local_cpulist", d.cpuList + "\n");
    if (d.resource0) ok = ok && writeBytes(dir / "resource0", std::vector<uint8_t>(4096, 0));
    if (d.resource2) {
        // Each register word lands only if all four bytes fit: 0x80a0 fits the default 0x10000
        // window, 0xfffe is dropped.
        std::vector<uint8_t> window(d.resource2Size, 0);
        for (const auto& [offset, word] : d.registers)
            if (offset + 4 <= window.size()) put(window, offset, word, 4);
        ok = ok && writeBytes(dir / "resource2", window);
    }
    // Extra files come last and replace any standard attribute of the same name.
    for (const auto& [name, text] : d.files) ok = ok && writeFile(dir / name, text);
    if (d.iommu) {
        const fs::path iommu = root / "devices" / "virtual" / "iommu" / "dmar0";
        fs::create_directories(iommu, ec);
        // Relative targets keep the link inside the same tree wherever it is mounted;
        // create_symlink fails on an existing link, so a root can be written only once.
        fs::create_symlink(fs::relative(iommu, dir), dir / "iommu", ec);
        ok = ok && !ec;
    }
    if (!d.driver.empty()) {
        const fs::path driver = root / "bus" / "pci" / "drivers" / d.driver;
        fs::create_directories(driver, ec);
        fs::create_symlink(fs::relative(driver, dir), dir / "driver", ec);
        ok = ok && !ec;
    }
    // Bus-ID links relative, so they resolve to /sys/devices once both trees are bind-mounted.
    fs::create_symlink(fs::path("../../../devices") / relativeDevicePath(devices, d),
                       root / "bus" / "pci" / "devices" / d.busId, ec);
    return ok && !ec;
}

}  // namespace

// No parent, so its directory sits directly under the pci top directory; class and vendor stay at
// the defaults.
Device rootPort(const std::string& busId, const std::string& numaNode) {
    Device d;
    d.busId = busId;
    d.role = Role::RootPort;
    d.device = 0x347a;
    d.numaNode = numaNode;
    return d;
}

// pex89 picks one of two vendor and device ID pairs.
Device switchPort(const std::string& busId, const std::string& parent, Role role, bool pex89) {
    Device d;
    d.busId = busId;
    d.parent = parent;
    d.role = role;
    d.vendor = pex89 ? 0x1000 : 0x10b5;
    d.device = pex89 ? 0xc030 : 0x8747;
    return d;
}

Device gpu(const std::string& busId, const std::string& parent, uint16_t deviceId, uint16_t vendor) {
    Device d;
    d.busId = busId;
    d.parent = parent;
    d.role = Role::Endpoint;
    d.vendor = vendor;
    d.device = deviceId;
    d.classCode = 0x120000;  // processing accelerator
    d.resource0 = d.resource2 = true;
    // bar0 steps by bus number in 256 MiB units, so different buses get disjoint BAR0 and region 2
    // ranges: bus 0x3d gives 0x203d0000000.
    d.bar0 = 0x20000000000ull + (static_cast<uint64_t>(busNumber(busId)) << 28);
    return d;
}

void addAerFiles(Device& d, const AerCounts& correctable, const AerCounts& nonFatal, const AerCounts& fatal) {
    static const char* const kCorrectable[] = {"RxErr", "BadTLP", "BadDLLP", "Rollover",
                                               "Timeout", "NonFatalErr", "CorrIntErr", "HeaderOF"};
    static const char* const kUncorrectable[] = {
        "Undefined", "DLP", "SDES", "TLP", "FCP", "CmpltTO", "CmpltAbrt", "UnxCmplt", "RxOF", "MalfTLP",
        "ECRC", "UnsupReq", "ACSViol", "UncorrIntErr", "BlockedTLP", "AtomicOpBlocked", "TLPBlockedErr",
        "PoisonTLPBlocked"};
    // One "name count" line per listed name in order, names missing from the list being ignored;
    // the total comes back through sum and closes the file.
    const auto file = [](const auto& names, const AerCounts& counts, const char* total, uint64_t& sum) {
        std::string text;
        sum = 0;
        for (const char* name : names) {
            const auto it = counts.find(name);
            const uint64_t n = it == counts.end() ? 0 : it->second;
            sum += n;
            text += std::string(name) + " " + std::to_string(n) + "\n";
        }
        return text + total + " " + std::to_string(sum) + "\n";
    };
    uint64_t cor = 0, nonfatal = 0, fat = 0;
    d.files["aer_dev_correctable"] = file(kCorrectable, correctable, "TOTAL_ERR_COR", cor);
    d.files["aer_dev_nonfatal"] = file(kUncorrectable, nonFatal, "TOTAL_ERR_NONFATAL", nonfatal);
    d.files["aer_dev_fatal"] = file(kUncorrectable, fatal, "TOTAL_ERR_FATAL", fat);
    // The root-port summary files repeat this device's own totals only.
    if (d.role == Role::RootPort) {
        d.files["aer_rootport_total_err_cor"] = std::to_string(cor) + "\n";
        d.files["aer_rootport_total_err_nonfatal"] = std::to_string(nonfatal) + "\n";
        d.files["aer_rootport_total_err_fatal"] = std::to_string(fat) + "\n";
    }
}

std::string writeHost(const std::string& dir, const std::vector<Device>& devices) {
    std::error_code ec;
    fs::create_directories(fs::path(dir) / "bus" / "pci" / "devices", ec);
    fs::create_directories(fs::path(dir) / "bus" / "pci" / "drivers", ec);
    if (ec) {
        std::fprintf(stderr, "fakehost: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return "";
    }
    // A child listed before its parent still works, since create_directories builds the whole
    // ancestor path; the first failure leaves a partly written tree.
    for (const auto& d : devices) {
        if (!writeDevice(dir, devices, d)) {
            std::fprintf(stderr, "fakehost: cannot write device %s below %s\n", d.busId.c_str(), dir.c_str());
            return "";
        }
    }
    return dir;
}

// "" for an unknown bus ID.
std::string devicePath(const std::string& dir, const std::vector<Device>& devices, const std::string& busId) {
    const Device* d = findDevice(devices, busId);
    return d ? dir + "/devices/" + relativeDevicePath(devices, *d) : "";
}

std::string configPath(const std::string& dir, const std::vector<Device>& devices, const std::string& busId) {
    const std::string path = devicePath(dir, devices, busId);
    return path.empty() ? "" : path + "/config";
}

// Offsets past the 4096-byte image make the read fail, giving -1.
long readConfig(const std::string& configFile, uint32_t offset, int width) {
    if (width < 1 || width > 4) return -1;
    std::ifstream in(configFile, std::ios::binary);
    uint8_t bytes[4] = {};
    if (!in.seekg(offset) || !in.read(reinterpret_cast<char*>(bytes), width)) return -1;
    long value = 0;
    // From the highest byte down: bytes 0x86 0x80 at offset 0 read as 0x8086.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

std::vector<Device> demoHost() {
    // Board registers of the device IDs used here (configuration register first).
    struct Gpu { const char* busId; uint16_t deviceId; uint32_t configOffset, config; };
    const Gpu gpus[] = {
        {"0000:3d:00.0", 0x0001, 0x80a0, 0x00000004},  // sub-model 4
        {"0000:3e:00.0", 0x0001, 0x80a0, 0x00000004},
        {"0000:3f:00.0", 0x0003, 0x78c0, 3u << 25},    // model 3
        {"0000:40:00.0", 0x0003, 0x78c0, 3u << 25},
        {"0000:60:00.0", 0x0210, 0x72c0, 1u << 24},    // model flag 1
        {"0000:61:00.0", 0x0210, 0x72c0, 1u << 24},
        {"0000:62:00.0", 0x0002, 0x78c0, 1u << 25},    // model 1
        {"0000:63:00.0", 0x0002, 0x78c0, 1u << 25},
    };
    // Index layout: 0 and 1 root ports, 2 and 3 upstream ports, 4 to 11 downstream, 12 to 19 GPUs;
    // host[0], host[2] and host[3] below rely on it.
    std::vector<Device> host;
    host.push_back(rootPort("0000:3a:00.0", "0"));
    host.push_back(rootPort("0000:5d:00.0", "1"));
    host[0].cpuList = "0-23,48-71";
    host[1].cpuList = "24-47,72-95";
    host.push_back(switchPort("0000:3b:00.0", "0000:3a:00.0", Role::UpstreamPort, true));
    host.push_back(switchPort("0000:5e:00.0", "0000:5d:00.0", Role::UpstreamPort, true));
    const char* downs[] = {"0000:3c:00.0", "0000:3c:08.0", "0000:3c:10.0", "0000:3c:18.0",
                           "0000:5f:00.0", "0000:5f:08.0", "0000:5f:10.0", "0000:5f:18.0"};
    for (int i = 0; i < 8; ++i) {
        // Four downstream ports below each upstream port; GPU i then sits below downs[i].
        Device d = switchPort(downs[i], i < 4 ? "0000:3b:00.0" : "0000:5e:00.0", Role::DownstreamPort, true);
        d.acs = true;
        d.acsCtl = 0x1d;
        d.devCtl = 0x2930;  // ports already tuned
        host.push_back(d);
    }
    for (int i = 0; i < 8; ++i) {
        Device g = gpu(gpus[i].busId, downs[i], gpus[i].deviceId);
        g.registers[gpus[i].configOffset] = gpus[i].config;
        g.numaNode = i < 4 ? "0" : "1";
        g.cpuList = i < 4 ? "0-23,48-71" : "24-47,72-95";
        g.iommu = true;
        if (i == 1) g.linkSpeed = 1;  // trained at 2.5GT/s instead of 16GT/s
        if (i >= 4) {                  // the second switch's GPUs are already tuned
            g.devCtl = 0x2930;
            g.devCtl2 = 0x10;
        }
        if (i >= 6) g.registers[0x78f8] = 5;  // variant word
        host.push_back(g);
    }
    host[2].devCtl = host[3].devCtl = 0x2930;
    // The kernel's AER counters everywhere: the GPU on the slow link also reports corrected
    // errors (a failing riser), which its root port received too.
    for (Device& d : host) addAerFiles(d);
    for (Device& d : host)
        if (d.busId == "0000:3e:00.0") addAerFiles(d, {{"RxErr", 37}, {"BadTLP", 4}, {"Rollover", 1}});
    // 0000:3a:00.0 is that GPU's root port; 42 is 37 + 4 + 1, set by hand because addAerFiles only
    // sums a device's own counts.
    host[0].files["aer_rootport_total_err_cor"] = "42\n";
    return host;
}

namespace {

// nextBus hands out buses in creation order, so children always get higher buses than their
// parents, as subordinateBus expects.
struct Generator {
    std::mt19937& rng;
    std::vector<Device> host;
    int nextBus = 1;

    // Every draw advances the shared generator, so a host depends only on its starting state and
    // the call order.
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    template <typename T, size_t N>
    T pick(const T (&choices)[N]) { return choices[pick(static_cast<int>(N))]; }

    void randomise(Device& d) {
        // Repeated entries weight a draw: width 16 comes up 2 times in 5.
        const int widths[] = {1, 4, 8, 16, 16};
        d.linkSpeedCap = 1 + pick(5);
        d.linkWidthCap = pick(widths);
        const uint32_t caps[] = {0x21, 0x21, 0x20, 0x01, 0x00};
        d.devCap = pick(caps);
        const uint16_t controls[] = {0x2810, 0x2930, 0x2910, 0x0000, 0x5930, 0x2830, 0x0120};
        d.devCtl = pick(controls);
        // "" means no numa_node file; "-1" and the non-decimal "0x1" are also drawn.
        const char* numa[] = {"0", "1", "-1", "", "0x1"};
        d.numaNode = pick(numa);
    }

    // Trains the link between the downstream end d and its parent port.
    void train(Device& d, Device& parent) {
        // Caps 4 and 3 with widths 16 and 8 give speed 3, width 8; roll 1 lowers speed to 2, roll
        // 2 halves width to 4, roll 0 takes the link down, rolls 3 to 9 keep it.
        const int speed = std::min(d.linkSpeedCap, parent.linkSpeedCap);
        const int width = std::min(d.linkWidthCap, parent.linkWidthCap);
        const int roll = pick(10);
        int s = speed, w = width;
        if (roll == 0) s = w = 0;                       // down
        else if (roll == 1) s = std::max(1, speed - 1); // slower
        else if (roll == 2) w = std::max(1, width / 2); // narrower
        d.linkSpeed = parent.linkSpeed = s;
        d.linkWidth = parent.linkWidth = w;
    }

    // busId(0x3c, 8) is "0000:3c:08.0".
    std::string busId(int bus, int device) { return format("0000:%02x:%02x.0", bus, device); }
    static std::string format(const char* fmt, int a, int b) {
        char buf[32];
        std::snprintf(buf, sizeof buf, fmt, a, b);
        return buf;
    }

    // Returns an index because push_back may reallocate host; callers re-index host[...] after
    // each add.
    size_t add(Device d) {
        host.push_back(std::move(d));
        return host.size() - 1;
    }

    void below(size_t parent, int depth) {
        // With depth left and a coin flip: a switch whose upstream port takes one new bus and
        // whose one to three downstream ports share the next at devices 0, 8 and 16, each
        // recursing one level lower; otherwise, and always at depth 0, one GPU.
        if (depth > 0 && pick(2) == 0) {
            Device up = switchPort(busId(nextBus++, 0), host[parent].busId, Role::UpstreamPort, pick(2) == 0);
            randomise(up);
            const size_t u = add(up);
            train(host[u], host[parent]);
            const int bus = nextBus++;
            const int ports = 1 + pick(3);
            for (int i = 0; i < ports; ++i) {
                // Downstream ports take the same ID pair as their upstream port, read back from
                // its vendor.
                Device down = switchPort(busId(bus, i * 8), host[u].busId, Role::DownstreamPort, host[u].vendor == 0x1000);
                randomise(down);
                down.acs = pick(3) != 0;
                down.acsCap = pick(4) == 0 ? 0x00 : 0x1f;
                down.acsCtl = pick(2) == 0 ? 0x00 : 0x1d;
                const size_t d = add(down);
                below(d, depth - 1);
            }
            return;
        }
        Device g = gpu(busId(nextBus++, 0), host[parent].busId, 0x0001);
        randomise(g);
        const uint16_t control2[] = {0x00, 0x10, 0x05, 0x15};
        g.devCtl2 = pick(control2);
        g.iommu = pick(4) == 0;
        g.offline = pick(12) == 0;
        const size_t i = add(g);
        train(host[i], host[parent]);
    }
};

}  // namespace

// One to three root ports on bus 0, devices 1 to 3, each with at most two switch levels below.
std::vector<Device> randomHost(std::mt19937& rng) {
    Generator gen{rng, {}};
    const int roots = 1 + gen.pick(3);
    for (int r = 0; r < roots; ++r) {
        Device root = rootPort(Generator::format("0000:%02x:%02x.0", 0, r + 1), gen.pick(2) ? "0" : "1");
        gen.randomise(root);
        const size_t at = gen.add(root);
        gen.below(at, 2);
    }
    return gen.host;
}

}  // namespace fakehost
