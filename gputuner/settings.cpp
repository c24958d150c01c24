// The setting options: each reads the record, decides, writes through the host, and reads the
// written device back into the record. The result lines are rendered from the record.
#include "gputuner.h"
#include "interrupt.h"

namespace {

// Relaxed ordering, 256-byte payload, extended tags and no-snoop in Device Control.
constexpr long kExtendBits = 0x930;

// An option value as the user types it, the label the result line prints, and the bits put into
// the register field after its old bits are masked off.
struct Choice {
    const char* value;
    const char* label;
    long field;
};

// Max Payload Size sits in bits 5 to 7 of Device Control, so 0x20 is encoding 1 (256 bytes); only
// the two smallest sizes are offered.
const Choice kPayload[] = {{"0", "128B", 0x00}, {"1", "256B", 0x20}};
// Max Read Request Size sits in bits 12 to 14, so each step is 0x1000; for example, "3" gives 3 <<
// 12 = 0x3000, which is 1024 bytes.
const Choice kReadRequest[] = {{"0", "128B", 0x0000},  {"1", "256B", 0x1000},  {"2", "512B", 0x2000},
                               {"3", "1024B", 0x3000}, {"4", "2048B", 0x4000}, {"5", "4096B", 0x5000}};
// Completion Timeout Disable is bit 4 of Device Control 2, so the value "1" sets 0x10 and the
// label reads "Enable".
const Choice kTimeoutDisable[] = {{"0", "Disable", 0x00}, {"1", "Enable", 0x10}};

// Compares the exact text, so "01" or " 1" finds nothing; a null result is what makes applySetting
// leave the result empty.
template <size_t N>
const Choice* find(const Choice (&table)[N], const std::string& value) {
    for (const Choice& c : table)
        if (value == c.value) return &c;
    return nullptr;
}

// Settings without a value table get null, which is the same as an invalid value.
const Choice* choiceOf(Setting setting, const std::string& value) {
    switch (setting) {
    case Setting::TimeoutDisable: return find(kTimeoutDisable, value);
    case Setting::MaxPayload: return find(kPayload, value);
    case Setting::MaxReadRequest: return find(kReadRequest, value);
    default: return nullptr;
    }
}

// Renderers use this to report a register left unwritten because it was unreadable in the record.
std::string cannotRead(const std::string& busId, Reg reg) {
    return "[" + busId + "] Cannot read " + registerOf(reg).traceName + ", skipped.\n";
}

// Once a signal has stopped the run, nothing more is written. After each write the function is
// read again, so the renderers print what the device now holds rather than what was asked.
void write(HostAccess& host, PciFunction& f, Reg reg, long value) {
    if (report::interrupted()) return;
    host.writeRegister(f.busId, reg, value);
    rescanFunction(host, f);
}

// Null when the bus ID has no entry in the record, for example a GPU whose registers were never
// gathered.
PciFunction* mutableFunction(HostState& state, const std::string& busId) {
    const auto it = state.functions.find(busId);
    return it == state.functions.end() ? nullptr : &it->second;
}

}  // namespace

SettingResult applySetting(HostAccess& host, HostState& state, Setting setting, const std::string& value) {
    SettingResult r;
    switch (setting) {
    case Setting::DisableAcs:
    case Setting::EnableAcs: {
        r.option = setting == Setting::DisableAcs ? "--disable-acs" : "--enable-acs";
        int downstreamPorts = 0;
        bool allOff = true;
        // The map walks functions in bus ID order, and only switch downstream ports (type '6')
        // count.
        for (auto& [id, port] : state.functions) {
            if (port.portType() != '6') continue;
            ++downstreamPorts;
            const auto cap = port.reg(Reg::AcsCap), ctl = port.reg(Reg::AcsCtl);
            // Ports whose ACS Capability is unreadable or zero, or whose ACS Control is
            // unreadable, are left as they are; renderSetting reports each of them. These ports
            // still count as downstream ports.
            if (!cap || *cap == 0 || !ctl) continue;
            // allOff stays true on every disable run. On an enable run it turns false only when a
            // port was actually written, so enabling on a switch whose ports all lack ACS still
            // reports "OFF".
            if (setting == Setting::EnableAcs) allOff = false;
            write(host, port, Reg::AcsCtl, setting == Setting::EnableAcs ? 0x1d : 0x00);
        }
        // "No PCIe Switch" means no downstream port was seen at all, which differs from ports that
        // were present but skipped.
        r.result = downstreamPorts == 0 ? "No PCIe Switch" : allOff ? "OFF" : "ON";
        return r;
    }
    case Setting::EnableExtend: {
        r.option = "--enable-extend";
        // Ports and GPUs first, root ports last.
        for (int roots = 0; roots < 2; ++roots)
            for (auto& [id, dev] : state.functions) {
                if ((dev.portType() == '4') != (roots == 1)) continue;
                const auto cap = dev.reg(Reg::DevCap), ctl = dev.reg(Reg::DevCtl);
                // Non-root devices also need a readable Device Capabilities; root ports need only
                // Device Control.
                if ((!roots && !cap) || !ctl) continue;
                // An OR keeps every bit already set. For example, 0x2810 | 0x930 gives 0x2930.
                write(host, dev, Reg::DevCtl, *ctl | kExtendBits);
            }
        // The result reads "Enable" even when devices were skipped; the renderer lists the skipped
        // ones.
        r.result = "Enable";
        return r;
    }
    case Setting::TimeoutDisable:
    case Setting::MaxPayload:
    case Setting::MaxReadRequest: {
        r.option = setting == Setting::TimeoutDisable ? "--set-timeoutDis"
                   : setting == Setting::MaxPayload   ? "--set-mps"
                                                      : "--set-mrrs";
        r.value = value;
        const Choice* choice = choiceOf(setting, value);
        // An unknown value leaves the result empty, and renderSetting turns that into the red
        // usage line. No GPU is touched.
        if (!choice) return r;
        // Only GPUs are written here, never the ports above them.
        for (const auto& g : state.gpus) {
            PciFunction* f = mutableFunction(state, g.busId);
            if (!f) continue;
            // A register that cannot be read is never written with a guess.
            if (setting == Setting::TimeoutDisable) {
                // The whole low byte, as the option always set it: the time-out range goes to 0.
                if (const auto ctl2 = f->reg(Reg::DevCtl2)) write(host, *f, Reg::DevCtl2, (*ctl2 & 0xff00) | choice->field);
            } else if (const auto ctl = f->reg(Reg::DevCtl)) {
                // The mask clears just the field being changed. For example, with Device Control
                // 0x2930 and MaxPayload "0": 0x2930 & 0xff1f = 0x2910, and OR-ing 0x00 leaves
                // 0x2910. With MaxReadRequest "5": 0x2930 & 0x8fff = 0x0930, and OR-ing 0x5000
                // gives 0x5930.
                const long keep = setting == Setting::MaxPayload ? 0xff1f : 0x8fff;
                write(host, *f, Reg::DevCtl, (*ctl & keep) | choice->field);
            }
        }
        r.result = choice->label;
        return r;
    }
    }
    // Reached only for a Setting value that no case handles; the result then has no option and no
    // value.
    return r;
}

// Runs after applySetting, so every check reads the registers as they were read back following the
// writes.
std::string renderSetting(const HostState& state, Setting setting, const SettingResult& result) {
    std::string text;
    switch (setting) {
    case Setting::DisableAcs:
    case Setting::EnableAcs:
        // Applies the same skip tests as applySetting, in the same bus ID order, so each skipped
        // port gets exactly one line.
        for (const PciFunction* port : state.pathUnion()) {
            if (port->portType() != '6') continue;
            const auto cap = port->reg(Reg::AcsCap);
            if (!cap) text += cannotRead(port->busId, Reg::AcsCap);
            else if (*cap == 0) text += "[" + port->busId + "] ACS capabilities disable.\n";
            else if (!port->reg(Reg::AcsCtl)) text += cannotRead(port->busId, Reg::AcsCtl);
        }
        if (result.result == "No PCIe Switch") return text + "[Switch State]: No PCIe Switch\n\n";
        return text + "[ACS State]: " + *result.result + "\n\n";
    case Setting::EnableExtend:
        // Uses the same two passes and the same readability tests as applySetting, so the skipped
        // devices are listed in the order they were passed over.
        for (int roots = 0; roots < 2; ++roots)
            for (const PciFunction* dev : state.pathUnion()) {
                if ((dev->portType() == '4') != (roots == 1)) continue;
                if (!roots && !dev->reg(Reg::DevCap)) text += cannotRead(dev->busId, Reg::DevCap);
                else if (!dev->reg(Reg::DevCtl)) text += cannotRead(dev->busId, Reg::DevCtl);
            }
        return text + "[PCIe Extend Capabilities]: Enable\n\n";
    case Setting::TimeoutDisable:
        // An empty result means choiceOf found no match for the value given.
        if (!result.result)
            return redError("--set-timeoutDis: Set GPU Completion Timeout Disable.(E.g., 0: Disable; 1: Enable.), "
                            "Invalid value.\n");
        return "[Completion Timeout Disable]: " + *result.result + "\n\n";
    case Setting::MaxPayload:
    case Setting::MaxReadRequest: {
        const bool mps = setting == Setting::MaxPayload;
        if (!result.result)
            return redError(mps ? "--set-mps: Set GPU MaxPayload.(E.g., 0: 128B; 1: 256B.), Invalid value.\n"
                                : "--set-mrrs: Set GPU MaxReadReq.(E.g., 0: 128B; 1: 256B; 2: 512B; 3: 1024B; 4: "
                                  "2048B; 5: 4096B.), Invalid value.\n");
        // Names each GPU whose Device Control could not be read, including a GPU missing from the
        // record; those GPUs were not written.
        for (const auto& g : state.gpus) {
            const PciFunction* f = state.function(g.busId);
            if (!f || !f->reg(Reg::DevCtl)) text += cannotRead(g.busId, Reg::DevCtl);
        }
        return text + (mps ? "[MaxPayload Size]: " : "[MaxReadReq Size]: ") + *result.result + "\n\n";
    }
    }
    return text;
}
