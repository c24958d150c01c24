// The --json document, a renderer of the run's record (docs/schema/gputuner.v1.schema.json).
#include "gputuner.h"

namespace {

using nlohmann::ordered_json;
using report::orNull;

template <typename T>
std::optional<T> when(bool known, T value) {
    // `value` is evaluated even when unknown, so callers pass it through value_or to avoid reading
    // an empty optional.
    return known ? std::optional<T>(value) : std::nullopt;
}

// Size codes map to bytes as 128 shifted left by the code: 0 is 128, 1 is 256, 5 is 4096.
std::optional<int> bytes(const std::optional<long>& code) { return when(code.has_value(), 128 << code.value_or(0)); }
// Any nonzero bit value is on; an unknown value stays null.
std::optional<bool> flag(const std::optional<long>& bit) { return when(bit.has_value(), bit.value_or(0) != 0); }

// Speeds are the register codes converted by speedGTs; a code that is missing or that speedGTs
// does not convert becomes null.
ordered_json linkJson(const PciFunction& f) {
    const auto gts = [&](const char* name) -> ordered_json {
        const auto code = f.field(name);
        const auto speed = code ? speedGTs(*code) : std::nullopt;
        return speed ? ordered_json(*speed) : ordered_json(nullptr);
    };
    const ordered_json speed = gts("link_speed"), maxSpeed = gts("link_speed_cap");
    const ordered_json width = orNull(f.field("link_width")), maxWidth = orNull(f.field("link_width_cap"));
    ordered_json at = nullptr;
    // The link counts as at capability only when all four values are known and both speed and
    // width reach the function's own maximum. A 16 GT/s x16 link on a 32 GT/s x16 device gives
    // false, even when its slot offers no more; any unknown value gives null.
    if (!speed.is_null() && !maxSpeed.is_null() && !width.is_null() && !maxWidth.is_null())
        at = speed.get<double>() >= maxSpeed.get<double>() && width.get<long>() >= maxWidth.get<long>();
    return {{"speed_gts", speed}, {"width", width}, {"max_speed_gts", maxSpeed}, {"max_width", maxWidth},
            {"at_capability", at}};
}

// ACS control on; switch downstream ports that offer ACS only.
std::optional<bool> acsOf(const PciFunction& f) {
    const auto cap = f.reg(Reg::AcsCap), ctl = f.reg(Reg::AcsCtl);
    // Known only for a port of type '6' whose ACS capability is readable and nonzero and whose
    // control register is readable. It is true when any control bit is set; every other function
    // gives null.
    return when(f.portType() == '6' && cap && *cap != 0 && ctl, ctl.value_or(0) != 0);
}

ordered_json portJson(const PciFunction& d, bool aer) {
    ordered_json port = {{"bus_id", d.busId},
                         {"role", d.role()},
                         {"pex89", d.pex89},
                         {"link", linkJson(d)},
                         {"mps_bytes", orNull(bytes(d.field("mps")))},
                         {"mrrs_bytes", orNull(bytes(d.field("mrrs")))},
                         {"acs", orNull(acsOf(d))}};
    // The aer object appears only when AER output was asked for, so the key is absent otherwise
    // rather than null.
    if (aer) port["aer"] = aerJson(d.aer);
    return port;
}

ordered_json gpuJson(const HostState& state, const GpuRecord& g, bool aer) {
    // A default-constructed function, so a GPU whose own function was not recorded reports every
    // register-based field as null.
    static const PciFunction kUnread;
    const PciFunction* found = state.function(g.busId);
    const PciFunction& d = found ? *found : kUnread;
    ordered_json path = ordered_json::array();
    // On for the GPU as soon as one switch port on its path redirects peer traffic.
    std::optional<bool> acs;
    for (const auto& id : g.path) {
        const PciFunction* port = state.function(id);
        // Path entries missing from the state are left out of the path array entirely.
        if (!port) continue;
        path.push_back(portJson(*port, aer));
        // Null while no port on the path has a known state, false once one is known and none is
        // on, and true once any is on. For example, the sequence off, unknown, on gives true.
        if (const auto on = acsOf(*port)) acs = acs.value_or(false) || *on;
    }
    ordered_json gpu = {{"bus_id", g.busId},
                        {"product", g.board.productName.empty() ? ordered_json(nullptr) : ordered_json(g.board.productName)},
                        {"numa_node", orNull(g.numaNode)},
                        {"cpu_list", orNull(g.cpuList)},
                        {"link", linkJson(d)},
                        {"mps_bytes", orNull(bytes(d.field("mps")))},
                        {"mps_supported_bytes", orNull(bytes(d.field("mps_supported")))},
                        {"mrrs_bytes", orNull(bytes(d.field("mrrs")))},
                        {"acs", orNull(acs)},
                        {"ext_tag", orNull(flag(d.field("ext_tag")))},
                        {"relaxed_ordering", orNull(flag(d.field("relaxed_ordering")))},
                        {"no_snoop", orNull(flag(d.field("no_snoop")))},
                        {"completion_timeout_disabled", orNull(flag(d.field("cto_disable")))},
                        {"iommu", g.iommu},
                        {"path", path}};
    if (aer) gpu["aer"] = aerJson(d.aer);
    return gpu;
}

}  // namespace

ordered_json tunerDocument(const TunerReport& r, const std::string& version) {
    // Keys are written in insertion order through ordered_json, so the order of these assignments
    // is the order in the document.
    ordered_json doc = report::header(kTunerSchemaVersion, "gputuner", version, r.status);
    doc["mode"] = r.mode;
    doc["topology_level"] = orNull(r.topologyLevel);
    ordered_json gpus = ordered_json::array();
    bool iommu = false;
    for (const auto& g : r.state.gpus) {
        gpus.push_back(gpuJson(r.state, g, r.aer));
        // The node-wide IOMMU flag is true when any GPU has it.
        iommu = iommu || g.iommu;
    }
    // Counts recorded GPUs only; offline ones do not enter this count.
    doc["gpu_count"] = r.state.gpus.size();
    doc["iommu"] = iommu;
    doc["pex89_mode"] = orNull(r.state.pex89Mode);
    doc["gpus"] = gpus;
    ordered_json findings = ordered_json::array();
    for (const auto& f : r.findings) {
        ordered_json item = {{"check", f.check},
                             {"device", orNull(f.device)},
                             {"observed", f.observed},
                             {"expected", f.expected},
                             {"severity", severityName(f.severity)}};
        // The remedy key is present only when remedies were asked for.
        if (r.remedies) item["remedy"] = f.remedy;
        findings.push_back(item);
    }
    doc["findings"] = findings;
    ordered_json settings = ordered_json::array();
    for (const auto& s : r.settings)
        settings.push_back({{"option", s.option}, {"value", s.value}, {"valid", s.result.has_value()},
                            {"result", orNull(s.result)}});
    doc["settings"] = settings;
    // Connections appear only when a matrix was measured; otherwise the key is absent.
    if (r.matrix) doc["connections"] = connectionsJson(*r.matrix);
    doc["check_line"] = orNull(r.checkLine);
    doc["error"] = orNull(r.error);
    return doc;
}
