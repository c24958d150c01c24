// The scan: one reading of the host per run into a plain record, HostState. It holds every
// Quelvan GPU and every device on the paths from the GPUs to their root ports, each register read
// once (one setpci process per device), plus sysfs text, board registers and, when asked, the
// lspci link lines the trace prints. An unreadable value stays empty, so every renderer can say
// "cannot read" where it must. Settings write through the host and read back into the record.
//
// The record is plain data: a new reading (another register, a counter) is a new member here,
// filled in scanHost(), and judged in judge.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fields.h"
#include "host.h"
#include "pci_text.h"
#include "pcie/aer.h"

// One PCI function on a GPU's path (the GPU itself included), with its registers as read.
struct PciFunction {
    std::string busId;
    std::string parent;  // the next function towards the root port; "" for the root port
    bool pex89 = false;  // Broadcom PEX89 switch port (vendor 0x1000, device 0xc030)
    std::string numaText;  // first word of numa_node as written; "" when missing
    // Raw register values by Reg; nothing when unreadable or not read (ACS outside switch
    // downstream ports, Device Control 2 outside GPUs).
    std::array<std::optional<long>, static_cast<size_t>(Reg::Count)> regs{};
    std::optional<std::string> lspciDowngraded;  // lspci's "downgraded" lines, when they were read
    pcie::AerCounts aer;  // the kernel's PCIe error counters; null where it publishes none

    const std::optional<long>& reg(Reg r) const { return regs[static_cast<size_t>(r)]; }
    std::optional<long>& reg(Reg r) { return regs[static_cast<size_t>(r)]; }
    // The decoded value of a field of the table; nothing when its register is unknown.
    std::optional<long> field(const char* name) const;
    // Device/Port Type digit ('0' endpoint, '4' root port, '5' switch upstream port, '6' switch
    // downstream port), '\0' when unreadable.
    char portType() const;
    std::string role() const;  // "endpoint", "root_port", "upstream_port", "downstream_port", "other"
};

// The board record of one GPU, read from its BAR2 register window.
struct ZuBoard {
    std::string busId;
    std::string deviceId;  // first word of sysfs "device", e.g. "0x0001"
    std::string productName;
    std::string idCode, partNumber, dateCode, firmwareVersion;
    uint32_t modelCode = 0, modelFlag = 0, variantWord = 0, subModelCode = 0;
    uint64_t bar0Base = 0;
};

struct GpuRecord {
    std::string busId;
    ZuBoard board;
    std::optional<int> numaNode;       // numa_node as a decimal integer >= 0; nothing otherwise
    std::optional<std::string> cpuList;  // first line of local_cpulist
    bool iommu = false;
    std::string sysfsPath;             // canonical path; "" when not in sysfs
    std::vector<std::string> path;     // the ports above the GPU, nearest first, root port last
};

// A message of the enumeration, in the order it arose; red ones carry the error colour.
struct ScanNote {
    std::string text;
    bool red = false;
};

struct HostState {
    std::string devicesDir;                    // sysfs devices directory the paths lie under
    std::vector<GpuRecord> gpus;               // live GPUs in bus ID order
    std::vector<std::string> offline;          // Quelvan GPUs whose configuration space reads all ones
    std::map<std::string, PciFunction> functions;  // every GPU and every port on their paths
    std::optional<std::string> pex89Mode;      // "synthetic", "base", or nothing without PEX89 switch
    std::vector<ScanNote> notes;
    bool interrupted = false;                  // a signal stopped the scan; the record is partial

    const PciFunction* function(const std::string& busId) const;
    BusIdSet gpuIds() const;
    // The devices on the paths of all GPUs (GPUs included), in bus ID order.
    std::vector<const PciFunction*> pathUnion() const;
};

struct ScanOptions {
    bool enable = false;  // enable each live GPU (memory, bus master, D0) as the text run does
    bool boards = true;   // read board registers and BAR0
    bool lspci = false;   // read lspci's link lines (the trace prints them)
};

HostState scanHost(HostAccess& host, const ScanOptions& options);
// Reads the registers of one function again after a write.
void rescanFunction(HostAccess& host, PciFunction& function);

// The register words of one GPU's BAR2 window; all 0 when it cannot be mapped.
struct RegisterValues {
    uint32_t config = 0, idLow = 0, idHigh = 0, date = 0, partNumber = 0, firmware = 0, variant = 0,
             partNumber2 = 0;
};
// Reads the board registers of deviceId's register table from a mapped window of size bytes.
RegisterValues registersFromWindow(const void* window, size_t size, const std::string& deviceId);
// The board fields that follow from the registers and the record's device ID; false when the
// device ID is not hexadecimal.
bool fillBoardRecord(ZuBoard& board, const RegisterValues& r);

// product_name.cpp
std::string getDeviceProductName(uint32_t deviceId, uint32_t variantWord, uint32_t modelFlag,
                                 uint32_t modelCode, uint32_t subModelCode);
std::string getLNSeriesProductName(uint32_t deviceId, uint32_t variantWord, uint32_t modelCode,
                                   uint32_t subModelCode);
