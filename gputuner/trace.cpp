// The trace of --trace: the usual causes of slow or blocked p2p, d2h and h2d transfers, each
// section a rendering of the record and of the judge's findings for traceExpectations().
#include <map>
#include <set>

#include "gputuner.h"

namespace {

using Key = std::pair<std::string, std::string>;  // device, check

// Host-wide findings, with no device, are keyed by an empty device name.
std::set<Key> findingKeys(const std::vector<Finding>& findings) {
    std::set<Key> keys;
    for (const auto& f : findings) keys.insert({f.device.value_or(""), f.check});
    return keys;
}

std::string cannotRead(const std::string& busId, Reg reg) {
    return "[" + busId + "] Cannot read " + registerOf(reg).traceName + ", skipped.\n";
}

}  // namespace

// Each section prints its per-device lines and then one verdict line. Problems come from the
// judge's findings through has(), not from the raw register values; registers are read here only
// to report what could not be read.
std::string renderTrace(const HostState& state, const std::vector<Finding>& findings, bool lspciFound) {
    const std::set<Key> found = findingKeys(findings);
    const auto has = [&](const std::string& device, const char* check) { return found.count({device, check}) != 0; };
    std::string text;

    bool iommu = false;
    // ON if any GPU reports an IOMMU.
    for (const auto& g : state.gpus) iommu = iommu || g.iommu;
    text += std::string("[IOMMU State]: ") + (iommu ? "ON" : "OFF") + "\n\n";

    // Printed only when the mode is known; any mode other than "synthetic" is shown as Base Mode.
    if (state.pex89Mode)
        text += std::string("[Broadcom Switch PEX89]: ") + (*state.pex89Mode == "synthetic" ? "Synthetic Mode" : "Base Mode") +
                "\n\n";

    int downstreamPorts = 0;
    bool acsOn = false;
    for (const PciFunction* port : state.pathUnion()) {
        if (port->portType() != '6') continue;
        ++downstreamPorts;
        const auto cap = port->reg(Reg::AcsCap), ctl = port->reg(Reg::AcsCtl);
        // Checked in order: unreadable capability, zero capability, unreadable control, then the
        // judge's finding. A port stops at the first case that holds, and the control value itself
        // is not examined here.
        if (!cap) text += cannotRead(port->busId, Reg::AcsCap);
        else if (*cap == 0) text += "[" + port->busId + "] ACS capabilities disable.\n";
        else if (!ctl) text += cannotRead(port->busId, Reg::AcsCtl);
        else if (has(port->busId, "acs")) {
            text += "[" + port->busId + " ACS]: ON \n";
            acsOn = true;
        }
    }
    // Without downstream ports on the GPU paths the section names no switch instead of an ACS
    // state.
    if (downstreamPorts == 0) text += "[Switch State]: No PCIe Switch\n\n";
    else text += std::string("[ACS State]: ") + (acsOn ? "ON" : "OFF") + "\n\n";

    bool extendGood = true;
    for (const PciFunction* dev : state.pathUnion()) {
        // Root ports are left out of this section.
        if (dev->portType() == '4') continue;
        // A device whose capability or control register is unreadable gets one skip line and none
        // of its finding lines.
        if (!dev->reg(Reg::DevCap)) {
            text += cannotRead(dev->busId, Reg::DevCap);
            continue;
        }
        if (!dev->reg(Reg::DevCtl)) {
            text += cannotRead(dev->busId, Reg::DevCtl);
            continue;
        }
        const auto line = [&](const char* check, const char* what, const char* value) {
            if (!has(dev->busId, check)) return;
            // `what` begins with the bracket's remaining text, giving for example "[0000:3b:00.0
            // ExtTag Control]:  disable.".
            text += "[" + dev->busId + what + value + "\n";
            extendGood = false;
        };
        line("mps_supported", " MaxPayloadSize Capabilities]: ", "128 bytes.");
        line("ext_tag", " ExtTag Control]: ", " disable.");
        line("mps", " MaxPayloadSize Control]: ", " 128 bytes.");
        line("relaxed_ordering", " RlxdOrd Control]: ", " disable.");
        line("no_snoop", " NoSnoop Control]: ", " disable.");
    }
    text += std::string("[PCIe Extend Capabilities]: ") + (extendGood ? "Enable" : "Disable") + "\n\n";

    // Without lspci every link would look "Normal"; say so once instead.
    if (!lspciFound) {
        // Without lspci every link would look normal, so no link verdict is printed at all.
        text += redError("lspci not found, the PCIe links cannot be checked. Please install pciutils.\n");
    } else {
        bool downgraded = false;
        for (const PciFunction* dev : state.pathUnion()) {
            // Missing or empty lspci output means the device's link is not downgraded.
            const std::string out = dev->lspciDowngraded.value_or("");
            if (out.empty()) continue;
            text += "[" + dev->busId + "] " + linkReportText(out);
            downgraded = true;
        }
        text += std::string("[PCIe Link Speed / Width]: ") + (downgraded ? "Downgraded" : "Normal") + "\n\n";
    }

    bool anyClear = false;
    for (const auto& g : state.gpus) {
        const PciFunction* f = state.function(g.busId);
        // Only GPUs are checked here; a GPU without a function record is reported as unreadable.
        if (!f || !f->reg(Reg::DevCtl2)) {
            text += cannotRead(g.busId, Reg::DevCtl2);
        } else if (has(g.busId, "completion_timeout_disable")) {
            text += "[" + g.busId + " Completion Timeout Disable]: Disable\n";
            anyClear = true;
        }
    }
    text += std::string("[Completion Timeout Disable]: ") + (anyClear ? "Disable" : "Enable") + "\n\n";
    return text;
}

std::string renderRemedies(const std::vector<Finding>& findings) {
    // One line per kind of finding and remedy, naming the first device and how many more.
    std::vector<std::pair<const Finding*, int>> groups;
    // Findings with the same check and remedy fall into one group, which keeps the first one seen
    // and the order of first appearance; three "mps" findings with one remedy on A, B and C print
    // "[Remedy] mps on A and 2 more: …".
    for (const auto& f : findings) {
        bool merged = false;
        for (auto& [first, count] : groups)
            if (first->check == f.check && first->remedy == f.remedy) {
                ++count;
                merged = true;
            }
        if (!merged) groups.push_back({&f, 1});
    }
    std::string text;
    for (const auto& [f, count] : groups) {
        // Host-wide findings name no device.
        text += "[Remedy] " + f->check + (f->device ? " on " + *f->device : "");
        if (count > 1) text += " and " + std::to_string(count - 1) + " more";
        // Findings of Ok severity are marked as information rather than problems.
        text += std::string(f->severity == report::Status::Ok ? " (information)" : "") + ": " + f->remedy + "\n";
    }
    // The trailing blank line separates the remedies from what follows and is left out when there
    // are none.
    if (!groups.empty()) text += "\n";
    return text;
}
