// The metrics of gputuner --check --prom-file: per GPU its link against its capability, MPS,
// MRRS, ACS and completion time-out state and health, and the check's status and time.
#include "gputuner.h"

#include <optional>

namespace {

// 1 when ACS is on at any switch downstream port above the GPU; unknown when none says.
std::optional<double> acsAbove(const HostState& state, const GpuRecord& gpu) {
    // Stays unset until a port with a nonzero ACS capability and a readable control register turns
    // up; after that it is the maximum over such ports, so one port with ACS on makes it 1.
    std::optional<double> on;
    for (const auto& id : gpu.path) {
        const PciFunction* port = state.function(id);
        // Ports missing from the record, and ports that are not switch downstream ports (type
        // '6'), are skipped.
        if (!port || port->portType() != '6') continue;
        const auto cap = port->reg(Reg::AcsCap), ctl = port->reg(Reg::AcsCtl);
        if (cap && *cap != 0 && ctl) on = std::max(on.value_or(0), *ctl != 0 ? 1.0 : 0.0);
    }
    return on;
}

// A null function or an absent field gives an unset sample rather than zero.
std::optional<double> field(const PciFunction* f, const char* name) {
    const auto value = f ? f->field(name) : std::nullopt;
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

std::optional<double> bytes(const PciFunction* f, const char* name) {
    const auto code = field(f, name);
    // The MPS and MRRS codes scale 128 bytes by powers of two: code 0 is 128, code 1 is 256, code
    // 5 is 4096.
    return code ? std::optional<double>(128.0 * (1 << static_cast<int>(*code))) : std::nullopt;
}

std::optional<double> speed(const PciFunction* f, const char* name) {
    const auto code = f ? f->field(name) : std::nullopt;
    // speedGTs turns the link speed code into GT/s, and the multiplication gives transfers per
    // second, so 16 GT/s becomes 1.6e10.
    const auto gts = code ? speedGTs(*code) : std::nullopt;
    return gts ? std::optional<double>(*gts * 1e9) : std::nullopt;
}

// The worst finding on the GPU or a port above it, as a status code (0 when none).
double healthOf(const GpuRecord& gpu, const std::vector<Finding>& findings) {
    report::Status worst = report::Status::Ok;
    for (const auto& f : findings) {
        // Host-wide findings carry no device and never count against a GPU.
        if (!f.device) continue;
        bool mine = *f.device == gpu.busId;
        // A finding on a shared switch port counts against every GPU below it.
        for (const auto& port : gpu.path) mine = mine || *f.device == port;
        if (mine) worst = report::worse(worst, f.severity);
    }
    // The nagios scale maps Ok, Warning, Critical and Unknown to 0, 1, 2 and 3, the values the
    // metric's help text names.
    return report::exitCode(worst, report::ExitCodes::Nagios);
}

}  // namespace

std::vector<report::MetricFamily> tunerMetrics(const TunerReport& r) {
    std::vector<report::MetricFamily> m;
    report::addRunSamples(m, "gputuner", r.status);
    report::addSample(m, "quelvan_gputuner_gpus", "Quelvan GPUs found by the check.", {},
                      static_cast<double>(r.state.gpus.size()));
    // GPUs are numbered in record order, from 0, for their device labels.
    int index = 0;
    for (const auto& gpu : r.state.gpus) {
        const report::Labels l = report::deviceLabels(index++, gpu.busId);
        // May be null when the GPU's bus ID has no function in the record; the register samples
        // below are then unset, while health and ACS still come from the findings and the path.
        const PciFunction* f = r.state.function(gpu.busId);
        report::addSample(m, "quelvan_gpu_health_status",
                          "Worst finding on the GPU or a port above it: 0 ok, 1 warning, 2 critical, 3 unknown.", l,
                          healthOf(gpu, r.findings));
        report::addSample(m, "quelvan_pcie_link_speed_transfers_per_second", "Current PCIe link speed of the GPU.", l,
                          speed(f, "link_speed"));
        report::addSample(m, "quelvan_pcie_link_max_speed_transfers_per_second", "PCIe link speed the GPU is capable of.",
                          l, speed(f, "link_speed_cap"));
        report::addSample(m, "quelvan_pcie_link_width_lanes", "Current PCIe link width of the GPU.", l, field(f, "link_width"));
        report::addSample(m, "quelvan_pcie_link_max_width_lanes", "PCIe link width the GPU is capable of.", l,
                          field(f, "link_width_cap"));
        report::addSample(m, "quelvan_pcie_max_payload_size_bytes", "PCIe Max Payload Size set on the GPU.", l,
                          bytes(f, "mps"));
        report::addSample(m, "quelvan_pcie_max_read_request_size_bytes", "PCIe Max Read Request Size set on the GPU.", l,
                          bytes(f, "mrrs"));
        report::addSample(m, "quelvan_pcie_acs_enabled", "1 when ACS is on at a switch downstream port above the GPU.", l,
                          acsAbove(r.state, gpu));
        report::addSample(m, "quelvan_pcie_completion_timeout_disabled",
                          "1 when the GPU's PCIe completion time-out is disabled.", l,
                          field(f, "cto_disable"));
    }
    addAerSamples(m, r.state);
    return m;
}
