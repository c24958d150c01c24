// PCIe topology view: one line per GPU from its root port down through the switch ports, with
// devices that an earlier line showed replaced by blanks and tree connectors between siblings.
// A renderer of the record: the sysfs path of each GPU and the port type of each device on it.
#include <set>

#include "gputuner.h"

namespace {

// 0000:3b:00.0 is shown as 3b:00.0.
std::string shortAddress(const std::string& busId) { return busId.size() > 5 ? busId.substr(5) : busId; }

// Blank widths below equal the length of the piece they replace, so later columns stay aligned
// under the first line that showed a device.
std::string blanks(size_t n) { return std::string(n, ' '); }

// Printed after every topology, one line each, whatever the level.
const char* const kLegend[] = {
    "Legend:",
    "  NUMA      : Non-Uniform Memory Access node.",
    "  Root Port : Located in the Root Complex and serves as the starting point of the bus topology.",
    "  Switch    : Contains one upstream port and one downstream port. The displayed busID corresponds to the upstream port.",
    "  Up Port   : PCIe switch upstream port.",
    "  Down Port : PCIe switch downstream port.",
    "  GPU       : ZU GPU.",
    "",
};

// Rendering state shared across all GPU lines: the detail level (1 to 3) and the bus ids already
// drawn, which later lines print as blanks.
struct View {
    const HostState& state;
    int level;
    std::set<std::string> shown;

    // '\0' for a bus id with no function record, which piece() draws as " -- [ERR]".
    char portType(const std::string& busId) const {
        const PciFunction* f = state.function(busId);
        return f ? f->portType() : '\0';
    }

    // With a one-character NUMA node, "[NUMA 0] -- [Root Port]" is 23 characters: level 1 adds "
    // -- " for 27, level 2 adds " 3a:00.0 -- " for 35, level 3 adds " 3a:00.0" for 31, the blank
    // widths used.
    std::string rootPort(const std::string& busId) const {
        const bool isShown = shown.count(busId) != 0;
        const PciFunction* f = state.function(busId);
        const std::string word = f ? f->numaText : "";
        // An empty numa_node or the kernel's "-1" prints as X.
        const std::string numa = word.empty() || word == "-1" ? "X" : word;
        const std::string head = "[NUMA " + numa + "] -- [Root Port]";
        switch (level) {
        case 1: return isShown ? blanks(27) : head + " -- ";
        case 2: return isShown ? blanks(35) : head + " " + shortAddress(busId) + " -- ";
        default: return isShown ? blanks(31) : head + " " + shortAddress(busId);
        }
    }

    std::string upstreamPort(const std::string& busId) const {
        const bool isShown = shown.count(busId) != 0;
        switch (level) {
        // "[SWITCH]" is 8 characters, "[SWITCH] 3b:00.0" 16, " -- [Up Port] 3b:00.0" 21, the
        // matching blank widths.
        case 1: return isShown ? blanks(8) : "[SWITCH]";
        case 2: return isShown ? blanks(16) : "[SWITCH] " + shortAddress(busId);
        default: return isShown ? blanks(21) : " -- [Up Port] " + shortAddress(busId);
        }
    }

    // The connector before a downstream port: its place among the ports of its switch that
    // lead to a GPU.
    std::string connector(const std::string& busId, bool alreadyShown) const {
        const PciFunction* f = state.function(busId);
        // Siblings are the functions on any GPU path that share this port's parent, compared as
        // bus id strings, so set order decides which one is last.
        std::set<std::string> siblings;
        if (f)
            for (const PciFunction* other : state.pathUnion())
                if (other->parent == f->parent) siblings.insert(other->busId);
        // Also reached when the bus id has no function record.
        if (siblings.empty()) return " Err ";
        if (siblings.size() == 1) return alreadyShown ? "    " : " -- ";
        // The last sibling closes the branch with "\-"; once shown, nothing is drawn under it
        // because no sibling follows.
        if (busId == *siblings.rbegin()) return alreadyShown ? "    " : " \\- ";
        // Earlier siblings branch with "+-" and, once shown, keep a "|" so the line reaches the
        // later sibling.
        return alreadyShown ? " |  " : " +- ";
    }

    std::string downstreamPort(const std::string& busId) const {
        const bool isShown = shown.count(busId) != 0;
        const std::string link = connector(busId, isShown);
        // Below level 3 a downstream port is drawn only as its connector.
        if (level < 3) return link;
        return link + (isShown ? blanks(19) : "[Down Port] " + shortAddress(busId));
    }

    // Never blanked: every line ends with its own GPU.
    std::string gpu(const std::string& busId) const {
        switch (level) {
        case 1: return "[GPU]";
        case 2: return "[GPU] " + shortAddress(busId);
        default: return " -- [GPU] " + shortAddress(busId);
        }
    }

    // Picks the drawing by the function's port type character; any other type, or a missing
    // function, draws an error piece.
    std::string piece(const std::string& busId) const {
        switch (portType(busId)) {
        case '0': return gpu(busId);
        case '4': return rootPort(busId);
        case '5': return upstreamPort(busId);
        case '6': return downstreamPort(busId);
        default: return " -- [ERR]";
        }
    }
};

// The directories of a device path below its PCI root, nearest the root first.
std::vector<std::string> chain(const std::string& sysfsPath) {
    // For "/sys/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0" this walks back from the end, stops
    // at "pci0000:3a", and returns {"0000:3a:00.0", "0000:3b:00.0"}.
    std::vector<std::string> pieces;
    const std::vector<std::string> parts = split(sysfsPath, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->find("pci") != std::string::npos || it->empty()) break;
        pieces.insert(pieces.begin(), *it);
    }
    return pieces;
}

std::string blankLine(const std::string& line) {
    std::string blank = line;
    // Drawn under each line: a "+" or "|" becomes "|" and all else a space, so " +- " becomes " |
    // " and the tree's vertical stays unbroken between lines.
    for (char& c : blank) c = (c == '+' || c == '|') ? '|' : ' ';
    return blank;
}

}  // namespace

std::optional<std::string> renderTopology(const HostState& state, const std::string& levelText) {
    // Only "v", "vv" and "vvv" are levels; any other text, such as "vvvv", gives no view.
    const int level = levelText == "v" ? 1 : levelText == "vv" ? 2 : levelText == "vvv" ? 3 : 0;
    if (level == 0) return std::nullopt;
    View view{state, level, {}};
    std::string text;
    for (const auto& g : state.gpus) {
        if (g.sysfsPath.empty()) {
            text += redError("[" + g.busId + "]: Not found in sysfs, left out of the topology.\n");
            continue;
        }
        // A path that is not under devicesDir has no prefix to remove and gives an empty string.
        if (removeRealpathPrefix(state.devicesDir, g.sysfsPath).empty()) {
            text += redError("[" + g.busId + "]: Unexpected sysfs path " + g.sysfsPath + ", left out of the topology.\n");
            continue;
        }
        std::string line;
        const std::vector<std::string> pieces = chain(g.sysfsPath);
        // Each directory on the path contributes one piece, nearest the root first.
        for (const auto& busId : pieces) line += view.piece(busId);
        text += line + "\n" + blankLine(line) + "\n";
        // Marked only after the line is built, so the first GPU on a port draws it in full and
        // later GPUs draw blanks there.
        view.shown.insert(g.busId);
        view.shown.insert(g.path.begin(), g.path.end());
    }
    for (const char* line : kLegend) text += std::string(line) + "\n";
    return text;
}
