/*
 * Small text helpers for setpci answers, config bytes and sysfs paths: bus ID checks, hex and
 * decimal parsing that rejects unusable input, splitting and trimming, and decoding of raw config
 * bytes. Bad input gives nullopt or an empty value rather than an exception.
 */
#include "pci_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

bool isBusId(const std::string& text) {
    // dddd:bb:dd.f
    if (text.size() != 12) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions 4 and 7 must be ':', position 10 must be '.', and the rest must be hex digits,
        // e.g. 0000:3b:00.0.
        const bool ok = (i == 4 || i == 7) ? c == ':' : i == 10 ? c == '.' : std::isxdigit(static_cast<unsigned char>(c));
        if (!ok) return false;
    }
    return true;
}

std::optional<long> parseHex(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 16);
    // strtol also takes a sign or "0x"; setpci prints bare digits, so demand one up front.
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    // Leading whitespace is skipped, as strtol skips it, so " ff" is accepted but "-1" and "+f"
    // are not.
    if (end == begin || first == text.size() || !std::isxdigit(static_cast<unsigned char>(text[first])))
        return std::nullopt;
    return value;
}

std::optional<uint32_t> stringToUint32_t(const std::string& text) {
    std::istringstream in(text);
    uint32_t value = 0;
    if (!(in >> std::hex >> value)) return std::nullopt;
    return value;
}

std::optional<int> parseDecimal(const std::string& text) {
    const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    // At most nine digits keep stoi inside int range; an empty text or a lone '-' is rejected.
    if (text.size() == digits || text.size() > digits + 9) return std::nullopt;
    for (size_t i = digits; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    return std::stoi(text);
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Empty pieces are kept: splitting "a,,b" on ',' gives a, an empty piece and b, and an empty
    // text gives one empty piece.
    for (size_t pos; (pos = text.find(delimiter, start)) != std::string::npos; start = pos + 1)
        pieces.push_back(text.substr(start, pos - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string firstWord(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    return word;
}

std::optional<std::string> firstLine(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

std::string linkReportText(const std::string& answer) {
    size_t start = 0;
    while (start < answer.size() && start < 64 && (answer[start] == ' ' || answer[start] == '\t')) ++start;
    return answer.substr(start);
}

// An answer shorter than three characters gives '\0', which matches no port type.
char portTypeFromAnswer(const std::string& answer) { return answer.size() >= 3 ? answer[2] : '\0'; }

uint64_t bar0FromConfig(const unsigned char bytes[8]) {
    uint64_t value = 0;
    // The bytes are read as little-endian, so bytes[7] becomes the high byte; the mask clears the
    // low four flag bits and leaves the base address.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value & ~uint64_t{0xf};
}

std::string removeRealpathPrefix(const std::string& devicesDir, const std::string& path) {
    // Strips the devices directory plus the fixed "pci0000:00/" segment; a path shorter than that
    // gives an empty string.
    const size_t prefix = devicesDir.size() + std::strlen("pci0000:00/");
    return path.size() < prefix ? "" : path.substr(prefix);
}
