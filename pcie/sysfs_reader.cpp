/*
 * Reads a GPU's place on the PCIe fabric and its AER counters from a sysfs tree under Sysfs::root.
 * listGpus scans bus/pci/devices for the vendor's devices. readPlace resolves a device link to its
 * real directory, splits the path into a host bridge and a chain of bus IDs with parseDevicePath,
 * and reads each directory on the chain with readDevice. readDevice decodes the config bytes and
 * fills the link fields those bytes missed from sysfs text files. readAer hands aerCounts a reader
 * over the device's directory, and every file goes through readText.
 */
#include "sysfs_reader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "config_space.h"

namespace fs = std::filesystem;

namespace pcie {
namespace {

// Every file read here is small; the limit keeps a strange file (a FIFO, /dev/zero bound
// over sysfs) from blocking or filling memory.
constexpr size_t kMaxText = 64 * 1024;
// The full size of the extended configuration space; a longer config file is cut to this.
constexpr size_t kConfigSize = 4096;

// Refuses anything but a regular file, following symlinks. A short file sets only failbit at its
// end, not badbit, so it is kept whole; a file longer than limit is cut without notice.
std::optional<std::string> readText(const fs::path& path, size_t limit = kMaxText) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string firstWord(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return "";
    // Returns the first run of non-blank characters, so "  16.0 GT/s PCIe\n" gives "16.0". Text
    // that is blank throughout gives "". When no blank follows, the npos length takes the rest.
    return text.substr(start, text.find_first_of(" \t\n", start) - start);
}

std::optional<long> parseDecimal(const std::string& word) {
    // With at most 9 characters, stol cannot overflow a long. "-1" is accepted here and rejected
    // by callers that need a value of 0 or more; a lone "-" or a leading "+" is refused.
    if (word.empty() || word.size() > 9) return std::nullopt;
    size_t i = word[0] == '-' ? 1 : 0;
    if (i == word.size()) return std::nullopt;
    for (size_t j = i; j < word.size(); ++j)
        if (word[j] < '0' || word[j] > '9') return std::nullopt;
    return std::stol(word);
}

std::optional<long> parseHexWord(const std::string& word) {
    // Needs a lowercase "0x" and 1 to 8 lowercase hex digits; uppercase digits are refused.
    if (word.size() < 3 || word.size() > 10 || word.compare(0, 2, "0x") != 0) return std::nullopt;
    long v = 0;
    for (size_t i = 2; i < word.size(); ++i) {
        const char c = word[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// "16.0 GT/s PCIe" (current_link_speed, max_link_speed) as the register encoding.
std::optional<int> speedFromText(const std::string& text) {
    // Only these exact spellings are matched: "2.5 GT/s" gives 1 and "16.0 GT/s PCIe" gives 4. Any
    // other text leaves the field null.
    static const char* const kSpeeds[] = {"2.5", "5.0", "8.0", "16.0", "32.0", "64.0"};
    const std::string word = firstWord(text);
    for (int i = 0; i < 6; ++i)
        if (word == kSpeeds[i]) return i + 1;
    return std::nullopt;
}

std::optional<int> widthFromText(const std::string& text) {
    const auto v = parseDecimal(firstWord(text));
    if (!v || *v < 0 || *v > 32) return std::nullopt;
    return static_cast<int>(*v);
}

struct DeviceFacts {
    ConfigFacts config;
    bool bridge = false;  // class 0x0604
};

DeviceFacts readDevice(const fs::path& dir) {
    DeviceFacts d;
    if (const auto bytes = readText(dir / "config", kConfigSize))
        d.config = decodeConfig(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    if (const auto cls = readText(dir / "class"))
        if (const auto v = parseHexWord(firstWord(*cls))) d.bridge = (*v >> 8) == 0x0604;
    // The link files stand in for link registers the config bytes did not reach.
    Link& link = d.config.link;
    // A field read from the config bytes is kept, and a file with unrecognised text leaves the
    // field null.
    const auto fill = [&](std::optional<int>& field, const char* file, bool speed) {
        if (field) return;
        if (const auto text = readText(dir / file)) field = speed ? speedFromText(*text) : widthFromText(*text);
    };
    fill(link.capSpeed, "max_link_speed", true);
    fill(link.capWidth, "max_link_width", false);
    fill(link.speed, "current_link_speed", true);
    fill(link.width, "current_link_width", false);
    return d;
}

// Port type from the order of ports when the capability could not be read: a root port
// heads the path, a switch has an upstream port below a root or downstream port and
// downstream ports below that.
PortType impliedType(const std::vector<Port>& above) {
    // Below a switch upstream port comes a downstream port. Below a root port, a downstream port
    // or an Other port comes an upstream port.
    if (above.empty()) return PortType::RootPort;
    return above.back().type == PortType::SwitchUpstream ? PortType::SwitchDownstream : PortType::SwitchUpstream;
}

std::optional<GpuPlace> fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

uint16_t quelvanVendorId() { return QUELVAN_VENDOR_ID; }

bool isBusId(const std::string& text) {
    // Accepts lowercase only, with a 4 to 8 digit domain, a device number from 00 to 1f and a
    // function from 0 to 7, as in "0000:3a:00.0".
    static const std::regex kBusId("[0-9a-f]{4,8}:[0-9a-f]{2}:[01][0-9a-f]\\.[0-7]");
    return std::regex_match(text, kBusId);
}

std::optional<DevicePath> parseDevicePath(const std::string& relative) {
    DevicePath out;
    size_t start = 0;
    // Empty parts from a doubled or trailing slash are skipped. Any other part that is neither a
    // host bridge nor a bus ID refuses the whole path.
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // "pci0000:3a/0000:3a:00.0/0000:3b:00.0/0000:3c:08.0/0000:3d:00.0" gives host bridge
        // "pci0000:3a" and four bus IDs.
        if (part.compare(0, 3, "pci") == 0) {
            // A host bridge, or one nested behind a device (VMD): the path starts again there.
            out.hostBridge = part;
            out.busIds.clear();
        } else if (isBusId(part)) {
            out.busIds.push_back(part);
        } else if (!part.empty()) {
            return std::nullopt;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (out.hostBridge.empty() || out.busIds.empty()) return std::nullopt;
    return out;
}

std::vector<std::string> listGpus(const Sysfs& sysfs, uint16_t vendorId) {
    char vendorText[8];
    // Formats the ID like the sysfs vendor file, as "0x" and four lowercase digits; with the NUL
    // it uses 7 of the 8 bytes.
    std::snprintf(vendorText, sizeof vendorText, "0x%04x", vendorId);
    std::vector<std::string> gpus;
    std::error_code ec;
    // A missing or unreadable directory, or an error partway through, ends the scan with what was
    // found so far.
    for (fs::directory_iterator it(fs::path(sysfs.root) / "bus/pci/devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string busId = it->path().filename().string();
        if (!isBusId(busId)) continue;
        const auto vendor = readText(it->path() / "vendor");
        const auto device = readText(it->path() / "device");
        // An entry missing its vendor or device file is skipped, as is one whose device ID reads
        // 0x0212.
        if (!vendor || !device || firstWord(*vendor) != vendorText || firstWord(*device) == "0x0212") continue;
        gpus.push_back(busId);
    }
    // Directory order is unspecified; sorting makes the list stable from one run to the next.
    std::sort(gpus.begin(), gpus.end());
    return gpus;
}

std::optional<GpuPlace> readPlace(const Sysfs& sysfs, const std::string& busId, std::string* error) {
    if (!isBusId(busId)) return fail(error, "'" + busId + "' is not a PCI bus ID");
    std::error_code ec;
    const fs::path link = fs::path(sysfs.root) / "bus/pci/devices" / busId;
    const fs::path real = fs::canonical(link, ec);
    if (ec) return fail(error, busId + ": not found in " + link.parent_path().string());
    const fs::path devices = fs::canonical(fs::path(sysfs.root) / "devices", ec);
    if (ec) return fail(error, "no " + (fs::path(sysfs.root) / "devices").string());
    const fs::path relative = real.lexically_relative(devices);
    // A path outside the devices directory comes out starting with "..", and it is refused.
    if (relative.empty() || *relative.begin() == "..")
        return fail(error, busId + ": " + real.string() + " lies outside " + devices.string());

    const auto chain = parseDevicePath(relative.string());
    // The chain must end at the device asked for.
    if (!chain || chain->busIds.back() != busId)
        return fail(error, busId + ": unexpected sysfs path " + real.string());
    GpuPlace place;
    place.busId = busId;
    place.hostBridge = chain->hostBridge;
    // Device directories from the root port down, the GPU last, each inside the one before.
    std::vector<fs::path> dirs(chain->busIds.size());
    dirs.back() = real;
    // Walks up from the GPU's directory by parent_path, so the directory count matches the bus IDs
    // after the last host bridge.
    for (size_t i = dirs.size() - 1; i-- > 0;) dirs[i] = dirs[i + 1].parent_path();
    for (size_t i = 0; i + 1 < dirs.size(); ++i) {
        const DeviceFacts facts = readDevice(dirs[i]);
        Port port;
        port.busId = dirs[i].filename().string();
        // The type comes from the capability when it was read. Failing that, a bridge takes the
        // type implied by its position; anything else stays Other.
        if (facts.config.deviceType)
            port.type = portTypeOf(*facts.config.deviceType);
        else if (facts.bridge)
            port.type = impliedType(place.ports);
        port.link = facts.config.link;
        port.hasAcs = facts.config.hasAcs;
        port.acsControl = facts.config.acsControl;
        place.ports.push_back(port);
    }
    // Only the GPU's own link is kept; its ACS facts are not used.
    place.link = readDevice(dirs.back()).config.link;
    if (const auto numa = readText(dirs.back() / "numa_node"))
        if (const auto node = parseDecimal(firstWord(*numa)); node && *node >= 0) place.numaNode = static_cast<int>(*node);
    if (const auto cpus = readText(dirs.back() / "local_cpulist")) {
        const std::string word = firstWord(*cpus);
        if (!word.empty()) place.cpuList = word;
    }
    return place;
}

AerCounts readAer(const Sysfs& sysfs, const std::string& busId) {
    // An ID that fails the pattern yields an AerCounts with every field null and nothing listed as
    // unreadable.
    if (!isBusId(busId)) return {};
    const fs::path dir = fs::path(sysfs.root) / "bus/pci/devices" / busId;
    return aerCounts([&](const std::string& file) -> std::optional<std::string> {
        std::error_code ec;
        // A missing file gives nothing, so its field stays null and its name is not listed as
        // unreadable.
        if (!fs::exists(dir / file, ec)) return std::nullopt;
        // A file that is there but cannot be read parses as damaged, never as absent.
        return readText(dir / file).value_or("");
    });
}

}  // namespace pcie
