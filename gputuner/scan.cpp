/*
 * Builds the host's picture of its Quelvan GPUs and the PCIe ports above them, through HostAccess
 * only. scanHost first keeps the GPUs that have both BARs and answer, then reads their board
 * registers from BAR2 and their sysfs place in the tree, and enters every function on each path
 * into a map that links each entry to its parent. A second pass fills each mapped function with
 * its PCIe registers, AER counters, PEX89 flag and, optionally, lspci's view. PciFunction's
 * accessors derive the port type, role and fields from the cached register values, and
 * rescanFunction refreshes them after a write. Interruption is checked between devices, and
 * state.interrupted marks a partial result.
 */
#include "scan.h"

#include <algorithm>
#include <set>

#include "interrupt.h"

namespace {

constexpr uint16_t kQuelvanVendorId = QUELVAN_VENDOR_ID;

// Byte offsets of the board registers in BAR2; 0 means "not read".
struct BoardRegisters {
    // The field order matches the RegisterValues built in registersFromWindow.
    uint32_t config, idLow, idHigh, date, partNumber, firmware, variant, partNumber2;
};

// Devices 0x0001 and 0x0210 have their own offsets and no variant word; every other device shares
// the 0x78xx layout, and only 0x0103 has a second part-number word.
BoardRegisters boardRegisters(const std::string& deviceId) {
    if (deviceId == "0x0001") return {0x80a0, 0x9060, 0x918c, 0x781c, 0x9184, 0x707c, 0, 0};
    if (deviceId == "0x0210") return {0x72c0, 0x72d8, 0x72dc, 0x72c4, 0x72d0, 0x72a8, 0, 0};
    return {0x78c0, 0x78d8, 0x78dc, 0x78c4, 0x78d0, 0x78a8, 0x78f8, deviceId == "0x0103" ? 0x78f0u : 0u};
}

// A missing file reads as "".
std::string fileWord(HostAccess& host, const std::string& busId, const char* file) {
    return firstWord(host.deviceFile(busId, file).value_or(""));
}

// A function that does not answer reads all ones; one that gives no answer at all is treated
// the same way, so nothing is written to it.
bool responds(HostAccess& host, const std::string& busId) {
    // The first two lines of the identity answer must each parse as hex and contain no "ffff"; for
    // example, a vendor line of "ffff" marks the GPU offline.
    const std::vector<std::string> lines = split(host.readIdentity(busId), '\n');
    if (lines.size() < 2) return false;
    for (size_t i = 0; i < 2; ++i)
        if (lines[i].find("ffff") != std::string::npos || !parseHex(lines[i])) return false;
    return true;
}

// The path components below the PCI root: "0000:3a:00.0", "0000:3b:00.0", ..., the device last.
std::vector<std::string> pathComponents(const std::string& devicesDir, const std::string& realPath) {
    // Empty pieces are dropped, so leading or doubled slashes add nothing; a path that is too
    // short yields no pieces.
    std::vector<std::string> pieces;
    for (const auto& piece : split(removeRealpathPrefix(devicesDir, realPath), '/'))
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// One readRegisters call answers all the registers, matched by index; DevCtl2 is read only for
// GPUs.
void readFunction(HostAccess& host, PciFunction& f, bool isGpu) {
    std::vector<Reg> regs{Reg::ExpCaps, Reg::DevCap, Reg::DevCtl, Reg::LinkCap, Reg::LinkStatus};
    if (isGpu) regs.push_back(Reg::DevCtl2);
    const auto values = host.readRegisters(f.busId, regs);
    for (size_t i = 0; i < regs.size(); ++i) f.reg(regs[i]) = values[i];
    // The port type comes from the ExpCaps value just stored. ACS is read only on downstream ports
    // and cleared elsewhere, so a rescan leaves no stale ACS value behind.
    if (f.portType() == '6') {
        const auto acs = host.readRegisters(f.busId, {Reg::AcsCap, Reg::AcsCtl});
        f.reg(Reg::AcsCap) = acs[0];
        f.reg(Reg::AcsCtl) = acs[1];
    } else {
        f.reg(Reg::AcsCap).reset();
        f.reg(Reg::AcsCtl).reset();
    }
}

// Null when the lowest-numbered GPU has no PEX89 port on its path; "synthetic" when a GPU has
// two PEX89 ports on its path, "base" otherwise.
std::optional<std::string> pex89Mode(const HostState& state) {
    // gpus follow bus ID order, so "first" is the lowest-numbered GPU; with no GPU at all the
    // result is null.
    bool found = false, synthetic = false, first = true;
    for (const auto& g : state.gpus) {
        int count = 0;
        // A set of the GPU and its path, so each device is counted once per GPU.
        std::set<std::string> seen{g.busId};
        seen.insert(g.path.begin(), g.path.end());
        for (const auto& id : seen)
            if (const PciFunction* f = state.function(id)) count += f->pex89;
        if (count >= 1) found = true;
        if (count == 2) synthetic = true;
        // The lowest-numbered GPU decides whether there is a PEX89 switch to speak of.
        if (first && !found) return std::nullopt;
        first = false;
    }
    if (!found) return std::nullopt;
    return synthetic ? "synthetic" : "base";
}

}  // namespace

// findField is dereferenced, so name must be a known field; the result is the field's code, not
// its bits in place.
std::optional<long> PciFunction::field(const char* name) const {
    const Field* f = findField(name);
    const std::optional<long>& value = reg(f->reg);
    if (!value) return std::nullopt;
    return fieldCode(*f, *value);
}

char PciFunction::portType() const {
    const std::optional<long>& caps = reg(Reg::ExpCaps);
    if (!caps) return '\0';
    // Bits 20 to 23 become one hex digit; for example, 0x00420010 gives '4', a root port.
    return "0123456789abcdef"[(*caps >> 20) & 0xf];
}

std::string PciFunction::role() const {
    switch (portType()) {
    case '0': return "endpoint";
    case '4': return "root_port";
    case '5': return "upstream_port";
    case '6': return "downstream_port";
    default: return "other";
    }
}

const PciFunction* HostState::function(const std::string& busId) const {
    const auto it = functions.find(busId);
    return it == functions.end() ? nullptr : &it->second;
}

BusIdSet HostState::gpuIds() const {
    BusIdSet ids;
    for (const auto& g : gpus) ids.insert(g.busId);
    return ids;
}

std::vector<const PciFunction*> HostState::pathUnion() const {
    std::vector<const PciFunction*> all;
    for (const auto& [id, f] : functions) all.push_back(&f);
    return all;
}

RegisterValues registersFromWindow(const void* window, size_t size, const std::string& deviceId) {
    // A window smaller than the register table reads 0 beyond its end instead of faulting.
    const auto word = [&](uint32_t offset) -> uint32_t {
        // Offset 0 marks a register the device does not have; either case reads 0.
        if (offset == 0 || offset + 4 > size) return 0;
        // A volatile read, so each word is fetched from the mapped window itself.
        return *reinterpret_cast<const volatile uint32_t*>(static_cast<const char*>(window) + offset);
    };
    const BoardRegisters r = boardRegisters(deviceId);
    return {word(r.config), word(r.idLow),   word(r.idHigh),  word(r.date),
            word(r.partNumber), word(r.firmware), word(r.variant), word(r.partNumber2)};
}

// The sub-model is bits 0 to 2, the flag bit 24 and the model bits 25 to 29; for example, config
// 0x3b000002 gives model 29, flag 1 and sub-model 2.
bool fillBoardRecord(ZuBoard& board, const RegisterValues& r) {
    board.subModelCode = r.config & 7;
    board.modelCode = (r.config >> 25) & 0x1f;
    board.modelFlag = (r.config >> 24) & 1;
    board.variantWord = r.variant;
    const std::optional<uint32_t> deviceNumber = stringToUint32_t(board.deviceId);
    board.productName = getDeviceProductName(deviceNumber.value_or(0), board.variantWord, board.modelFlag,
                                             board.modelCode, board.subModelCode);
    board.idCode = format("%06X%08X", r.idHigh & 0xffffff, r.idLow);
    // The date word holds the year in its top 16 bits, then the month and the day, each printed as
    // a decimal number.
    board.dateCode = format("%04d%02d%02d", r.date >> 16, (r.date >> 8) & 0xff, r.date & 0xff);
    board.partNumber = board.deviceId == "0x0103" ? format("%08X%08X", r.partNumber, r.partNumber2)
                                                  : format("%08X", r.partNumber);
    board.firmwareVersion = format("%d.%d.%d", r.firmware >> 24, (r.firmware >> 8) & 0xffff, r.firmware & 0xff);
    // Returns false only when the device ID text is not hex; the fields are still filled, using
    // device number 0.
    return deviceNumber.has_value();
}

void rescanFunction(HostAccess& host, PciFunction& function) {
    // A function counts as a GPU if DevCtl2 was read before or if it is an endpoint, so DevCtl2 is
    // read again for it.
    readFunction(host, function, function.reg(Reg::DevCtl2).has_value() || function.portType() == '0');
}

HostState scanHost(HostAccess& host, const ScanOptions& options) {
    HostState state;
    state.devicesDir = host.devicesDir();
    const std::string vendorText = format("0x%04x", kQuelvanVendorId);
    // Enumeration: the Quelvan GPUs, in bus ID order.
    BusIdSet live;
    for (const auto& busId : host.pciDevices()) {
        if (!host.hasDeviceFile(busId, "vendor") || !host.hasDeviceFile(busId, "device")) continue;
        if (!isBusId(busId)) continue;
        // Device 0x0212 of the vendor is never treated as a GPU.
        if (fileWord(host, busId, "vendor") != vendorText || fileWord(host, busId, "device") == "0x0212") continue;
        if (!host.hasDeviceFile(busId, "resource0") || !host.hasDeviceFile(busId, "resource2")) {
            state.notes.push_back({"[" + busId + "]: Insufficient or unassigned BAR address.\n", true});
            continue;
        }
        if (!responds(host, busId)) {
            state.notes.push_back({"[" + busId + "]: GPU OFFLINE.\n\n", true});
            state.offline.push_back(busId);
            continue;
        }
        if (options.enable) host.enableDevice(busId);
        // A set, so the second loop visits the GPUs in bus ID order.
        live.insert(busId);
        // Breaking here still records the GPUs found so far.
        if (report::interrupted()) break;
    }
    for (const auto& busId : live) {
        GpuRecord g;
        g.busId = busId;
        g.board.busId = busId;
        g.board.deviceId = fileWord(host, busId, "device");
        if (options.boards) {
            RegisterValues values;
            const std::string failure = host.withBoardWindow(
                busId, [&](const void* window, size_t size) { values = registersFromWindow(window, size, g.board.deviceId); });
            if (!failure.empty()) state.notes.push_back({failure, false});
            if (!fillBoardRecord(g.board, values))
                state.notes.push_back({"[" + busId + "]: Invalid hexadecimal string\n", false});
            unsigned char bar[8] = {};
            const std::string bar0Failure = host.readBar0Bytes(busId, bar);
            if (!bar0Failure.empty()) state.notes.push_back({bar0Failure, false});
            else g.board.bar0Base = bar0FromConfig(bar);
        }
        const std::string numa = fileWord(host, busId, "numa_node");
        if (const auto n = parseDecimal(numa); n && *n >= 0) g.numaNode = *n;
        if (const auto cpus = host.deviceFile(busId, "local_cpulist")) g.cpuList = firstLine(*cpus);
        g.iommu = host.hasDeviceFile(busId, "iommu");
        g.sysfsPath = host.realPath(busId);
        const std::vector<std::string> pieces = pathComponents(state.devicesDir, g.sysfsPath);
        // The GPU's own ID is left out and the rest reversed, so g.path starts at the nearest
        // port.
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
            if (*it != busId) g.path.push_back(*it);
        // Every device of the path once, each knowing the next one towards the root port.
        for (size_t i = 0; i < pieces.size(); ++i) {
            // A port shared by several GPUs is entered again with the same ID and parent, so the
            // map holds it once.
            PciFunction& f = state.functions[pieces[i]];
            f.busId = pieces[i];
            f.parent = i == 0 ? "" : pieces[i - 1];
        }
        state.gpus.push_back(std::move(g));
    }
    const BusIdSet gpuIds = state.gpuIds();
    for (auto& [busId, f] : state.functions) {
        if (report::interrupted()) {
            state.interrupted = true;
            break;
        }
        // Vendor 0x1000 with device 0xc030 marks a PEX89 port.
        f.pex89 = fileWord(host, busId, "vendor") == "0x1000" && fileWord(host, busId, "device") == "0xc030";
        f.numaText = fileWord(host, busId, "numa_node");
        readFunction(host, f, gpuIds.count(busId) != 0);
        // A copy: clang 14 cannot capture a structured binding.
        const std::string id = busId;
        // A missing counter file gives nullopt, and one that is present but unreadable gives "".
        f.aer = pcie::aerCounts([&host, &id](const std::string& file) -> std::optional<std::string> {
            if (!host.hasDeviceFile(id, file)) return std::nullopt;
            // There but unreadable is a damaged counter, never a missing one.
            return host.deviceFile(id, file).value_or("");
        });
        if (options.lspci) f.lspciDowngraded = host.lspciDowngraded(busId);
    }
    // Worked out only after every function's PEX89 flag has been set in the loop above.
    state.pex89Mode = pex89Mode(state);
    if (report::interrupted()) state.interrupted = true;
    return state;
}
