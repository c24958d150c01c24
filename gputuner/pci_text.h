// Readers of the texts the host hands the tuner (setpci's answers, sysfs files, lspci lines) and
// the small string helpers built on them. Pure functions, so they are fuzzed and unit tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

using BusIdSet = std::set<std::string>;

// printf into a string, for the short texts and setpci operands the tuner builds.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// True for a bus ID of the form dddd:bb:dd.f in hexadecimal; nothing else reaches a shell.
bool isBusId(const std::string& text);
// Base-16 conversion of setpci output: leading blanks skipped, stops at the first non-digit.
std::optional<long> parseHex(const std::string& text);
// Hexadecimal text ("0x" accepted) to a number; nothing when the text holds no hex digits.
std::optional<uint32_t> stringToUint32_t(const std::string& text);
// A decimal integer and nothing else (an optional '-' first); nothing for "0x1", "", "1a".
std::optional<int> parseDecimal(const std::string& text);

std::vector<std::string> split(const std::string& text, char delimiter);
// The first whitespace-delimited word ("" when none), and the first line (nothing for "").
std::string firstWord(const std::string& text);
std::optional<std::string> firstLine(const std::string& text);
// The part of an lspci answer line the link check prints: from its first non-blank character
// (at most 64 blanks skipped).
std::string linkReportText(const std::string& answer);
// Device/Port Type digit from setpci's answer to "CAP_EXP.l" ('\0' for a short answer).
char portTypeFromAnswer(const std::string& answer);
// BAR0's base address from the 8 bytes of configuration space at 0x10 (BAR0 and BAR1,
// little-endian), the type flags cleared.
uint64_t bar0FromConfig(const unsigned char bytes[8]);
// A canonical sysfs path without "<devicesDir>pciDDDD:BB/"; "" when it is too short for that.
std::string removeRealpathPrefix(const std::string& devicesDir, const std::string& path);
