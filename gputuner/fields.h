// The configuration registers the tuner reads and writes, and the fields inside them: one table
// that the scan, the judge, the settings and the profile all decode with, so a field means the
// same everywhere (register, width, mask, how its value reads).
#pragma once

#include "pcie/place.h"

#include <optional>
#include <string>

// Registers, by where setpci finds them. The order is the order of a device's batch read.
enum class Reg {
    ExpCaps,     // PCI Express Capabilities (with Device/Port Type), read as one dword
    DevCap,      // Device Capabilities
    DevCtl,      // Device Control
    LinkCap,     // Link Capabilities
    LinkStatus,  // Link Status
    DevCtl2,     // Device Control 2
    AcsCap,      // ACS Capability, low byte
    AcsCtl,      // ACS Control, low byte
    Count
};

struct Register {
    Reg reg;
    const char* setpciName;  // "CAP_EXP+8.w"
    int width;               // bytes
    const char* traceName;   // how the trace names it in "Cannot read ..., skipped."
};

const Register& registerOf(Reg reg);

// How a field's value reads: Bytes is a 128 << code size, Flag on/off, Hex a raw byte, Number
// a plain count (link width), Speed a link speed code.
enum class Kind { Bytes, Flag, Hex, Number, Speed };

struct Field {
    const char* name;   // profile and JSON name: "mps", "acs_ctl", ...
    const char* label;  // apply report: "MaxPayload"
    Reg reg;
    long mask;
    Kind kind;
    const char* roles;  // port type digits that carry it as a setting; "" for read-only fields
};

// Every field the tuner knows, settable ones (those with roles) in profile order first.
const Field* fieldTable(size_t* count);
const Field* findField(const std::string& name);
// The field's value inside its register, shifted down to bit 0.
long fieldCode(const Field& f, long registerValue);
// The value in place inside the register (not shifted), as the profile stores it.
long fieldBits(const Field& f, long registerValue);
int shiftOf(long mask);
bool carries(const Field& f, char role);

// 128 << code of a Bytes field; the legal codes are 0 to 5 (128 to 4096 bytes).
constexpr int kMaxSizeCode = 5;
// Link speed encodings of Link Capabilities and Link Status, in GT/s: the shared decoding.
using pcie::speedGTs;
