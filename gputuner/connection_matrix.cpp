// The connection matrix of --matrix: the GPUs' places built from the scan's record, classified
// pair by pair in pcie/, rendered as text and JSON.
#include <algorithm>

#include "gputuner.h"
#include "pcie/sysfs_reader.h"

namespace {

std::optional<int> asInt(const std::optional<long>& v) {
    return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}

// The four values go in the order capability speed, capability width, current speed, current
// width; each is empty when the function's record lacks that field.
pcie::Link linkOf(const PciFunction& f) {
    return {asInt(f.field("link_speed_cap")), asInt(f.field("link_width_cap")), asInt(f.field("link_speed")),
            asInt(f.field("link_width"))};
}

pcie::Port portOf(const PciFunction& f) {
    pcie::Port p;
    p.busId = f.busId;
    // Only the digits 4, 5 and 6 set a type; a GPU ('0') or any other digit leaves p.type as
    // constructed.
    switch (f.portType()) {
    case '4': p.type = pcie::PortType::RootPort; break;
    case '5': p.type = pcie::PortType::SwitchUpstream; break;
    case '6': p.type = pcie::PortType::SwitchDownstream; break;
    default: break;
    }
    p.link = linkOf(f);
    // The scan reads ACS on downstream ports only; setpci gives no answer where the port has
    // no ACS capability, so a port that answered everything else has none.
    const auto cap = f.reg(Reg::AcsCap), ctl = f.reg(Reg::AcsCtl);
    // A nonzero capability byte marks ACS present, copying the control byte only when it was read;
    // a zero capability, or no capability answer where ExpCaps was read, marks it absent; with
    // neither read, hasAcs is left untouched.
    if (cap && *cap != 0) {
        p.hasAcs = true;
        if (ctl) p.acsControl = static_cast<uint16_t>(*ctl);
    } else if (cap || f.reg(Reg::ExpCaps)) {
        p.hasAcs = false;
    }
    return p;
}

// The cell of a pair: its type, '*' when ACS sends its traffic up to the root complex, '?'
// when that could not be read.
std::string cell(const pcie::PairPath& p) {
    // A pair with itself never carries a mark; for another pair an unread redirect state appends
    // '?', a redirecting one '*', so a PIX pair renders as PIX?, PIX* or PIX.
    std::string text = pcie::connectionName(p.type);
    if (p.type == pcie::Connection::Self) return text;
    if (!p.acsRedirect) return text + "?";
    return *p.acsRedirect ? text + "*" : text;
}

// Text at or past the width still gets one trailing space so columns never touch: pad("GPU3", 7)
// adds three spaces, a nine-character text gets one.
std::string pad(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

const char* const kLegend[] = {
    "Legend:",
    "  X    = the GPU itself",
    "  PIX  = both GPUs below one PCIe switch",
    "  PXB  = through several PCIe switches, without a host bridge",
    "  PHB  = through a PCIe host bridge (the CPU's root complex)",
    "  NODE = across PCIe host bridges within one NUMA node",
    "  SYS  = across NUMA nodes (the link between the CPU sockets)",
};
// The marks are explained only when the table shows them.
const char* const kRedirectLegend[] = {
    "  *    = a switch downstream port on the path has ACS P2P redirect on: the pair's traffic",
    "         goes up to the root complex whatever the type; gputuner --disable-acs turns it off",
};
const char* const kUnknownLegend[] = {
    "  ?    = the ACS state of a switch downstream port on the path could not be read",
};

}  // namespace

std::vector<pcie::GpuPlace> gpuPlaces(const HostState& state) {
    std::vector<pcie::GpuPlace> places;
    for (const GpuRecord& g : state.gpus) {
        pcie::GpuPlace p;
        p.busId = g.busId;
        // rfind at 0 is a prefix test: only a sysfs path under devicesDir is parsed; one that does
        // not parse leaves hostBridge unset.
        if (g.sysfsPath.rfind(state.devicesDir, 0) == 0)
            if (const auto chain = pcie::parseDevicePath(g.sysfsPath.substr(state.devicesDir.size())))
                p.hostBridge = chain->hostBridge;
        // Ports go in in the reverse of g.path's order; a path entry with no function in the
        // record is skipped, not recorded as empty.
        for (auto it = g.path.rbegin(); it != g.path.rend(); ++it)
            if (const PciFunction* f = state.function(*it)) p.ports.push_back(portOf(*f));
        if (const PciFunction* f = state.function(g.busId)) p.link = linkOf(*f);
        p.numaNode = g.numaNode;
        p.cpuList = g.cpuList;
        places.push_back(std::move(p));
    }
    return places;
}

// Sorting by the bus ID string fixes the GPU numbers; each ordered pair, diagonal included, is
// classified on its own, so n GPUs make n squared classify calls.
ConnectionMatrix connectionMatrix(std::vector<pcie::GpuPlace> gpus) {
    ConnectionMatrix m;
    std::sort(gpus.begin(), gpus.end(), [](const auto& a, const auto& b) { return a.busId < b.busId; });
    m.gpus = std::move(gpus);
    for (const auto& a : m.gpus) {
        m.pairs.emplace_back();
        for (const auto& b : m.gpus) m.pairs.back().push_back(pcie::classify(a, b));
    }
    return m;
}

std::string renderMatrix(const ConnectionMatrix& m) {
    const size_t n = m.gpus.size();
    size_t cpuWidth = std::string("CPU Affinity").size();
    // The affinity column is as wide as its header or the longest CPU list, plus two: lists no
    // longer than twelve characters give a 14-wide column.
    for (const auto& g : m.gpus) cpuWidth = std::max(cpuWidth, g.cpuList.value_or("N/A").size());
    std::string out = pad("", 7);
    for (size_t j = 0; j < n; ++j) out += pad("GPU" + std::to_string(j), 7);
    out += pad("CPU Affinity", cpuWidth + 2) + pad("NUMA Affinity", 15) + "Bus ID\n";
    bool marked = false, unknown = false;
    for (size_t i = 0; i < n; ++i) {
        const auto& g = m.gpus[i];
        std::string row = pad("GPU" + std::to_string(i), 7);
        for (size_t j = 0; j < n; ++j) {
            const std::string c = cell(m.pairs[i][j]);
            // Checked on the cell's last character, which is where cell() puts a mark.
            marked = marked || c.back() == '*';
            unknown = unknown || c.back() == '?';
            row += pad(" " + c, 7);
        }
        row += pad(g.cpuList.value_or("N/A"), cpuWidth + 2);
        row += pad(g.numaNode ? std::to_string(*g.numaNode) : "N/A", 15);
        out += row + g.busId + "\n";
    }
    out += "\n";
    for (const char* line : kLegend) out += std::string(line) + "\n";
    if (marked)
        for (const char* line : kRedirectLegend) out += std::string(line) + "\n";
    if (unknown)
        for (const char* line : kUnknownLegend) out += std::string(line) + "\n";
    return out;
}

nlohmann::ordered_json connectionsJson(const ConnectionMatrix& m) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (size_t i = 0; i < m.gpus.size(); ++i) {
        // Only the upper triangle is read, so n GPUs give n(n-1)/2 records, six for four GPUs; the
        // diagonal and pairs[j][i] are never emitted.
        for (size_t j = i + 1; j < m.gpus.size(); ++j) {
            const pcie::PairPath& p = m.pairs[i][j];
            out.push_back({{"gpus", {i, j}},
                           {"pci_bus_ids", {m.gpus[i].busId, m.gpus[j].busId}},
                           {"type", pcie::connectionName(p.type)},
                           {"ports_between", p.portsBetween},
                           {"acs_redirect", report::orNull(p.acsRedirect)},
                           {"acs_redirect_ports", p.redirectingPorts}});
        }
    }
    return out;
}
