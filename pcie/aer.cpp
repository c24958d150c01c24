/*
 * Parses the kernel's per-device AER counter files and root-port totals into AerCounts.
 * parseAerFile walks the text line by line, splits each line into a name and a decimal count
 * checked by parseCount, and stops at the severity's TOTAL_ERR_* line, which must come last.
 * aerCounts drives parseAerFile and parseAerTotal through a caller-supplied read function, one
 * file at a time. It leaves a field null when read gives nothing, and records in `unreadable` each
 * file that was read but failed to parse.
 */
#include "aer.h"

#include <set>

namespace pcie {
namespace {

// Far above the kernel's 16 to 20 kinds per file; refuses runaway input early.
constexpr size_t kMaxCounters = 64;
// Longest name accepted; a longer run of name characters fails the line as not "NAME COUNT".
constexpr size_t kMaxName = 64;

const char* totalName(AerSeverity severity) {
    switch (severity) {
    case AerSeverity::Correctable: return "TOTAL_ERR_COR";
    case AerSeverity::NonFatal: return "TOTAL_ERR_NONFATAL";
    case AerSeverity::Fatal: return "TOTAL_ERR_FATAL";
    }
    // Reached only for a value outside the enum; a line's name is never empty, so it never matches
    // "".
    return "";
}

std::optional<uint64_t> parseCount(std::string_view digits) {
    // UINT64_MAX has 20 digits, so a longer string is refused at once; 20-digit values above the
    // maximum are caught inside the loop.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        // Tests for overflow before multiplying. For example, value 1844674407370955161 passes
        // with d = 5, giving UINT64_MAX, but fails with d = 6, since (UINT64_MAX - 6) / 10 is
        // 1844674407370955160.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Kernel names are words such as "RxErr"; kinds without a name print as "cor_bit[5]".
bool isNameChar(char ch) { return ch > ' ' && ch < 0x7f; }

std::optional<AerFile> fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace

const char* aerSeverityName(AerSeverity severity) {
    switch (severity) {
    case AerSeverity::Correctable: return "correctable";
    case AerSeverity::NonFatal: return "nonfatal";
    case AerSeverity::Fatal: return "fatal";
    }
    return "";
}

std::optional<AerFile> parseAerFile(std::string_view text, AerSeverity severity, std::string* error) {
    AerFile file;
    std::set<std::string, std::less<>> seen;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        // A last line without a newline is still read, and a final newline leaves text empty, so
        // no blank line follows it. A blank line in the middle has an empty name and fails.
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t nameEnd = 0;
        while (nameEnd < line.size() && isNameChar(line[nameEnd])) ++nameEnd;
        size_t countStart = nameEnd;
        while (countStart < line.size() && (line[countStart] == ' ' || line[countStart] == '\t')) ++countStart;
        const std::string_view name = line.substr(0, nameEnd);
        if (name.empty() || name.size() > kMaxName || countStart == nameEnd)
            return fail(error, "line " + std::to_string(lineNo) + " is not \"NAME COUNT\"");
        const auto count = parseCount(line.substr(countStart));
        if (!count) return fail(error, "line " + std::to_string(lineNo) + " has no valid count");
        // The total ends the file: any text after it fails, and it is kept apart from counters and
        // from the duplicate check.
        if (name == totalName(severity)) {
            if (!text.empty()) return fail(error, "text after the total line");
            file.total = *count;
            return file;
        }
        // Another severity's total line fails instead of being taken as a counter.
        if (name.substr(0, 10) == "TOTAL_ERR_")
            return fail(error, "total line " + std::string(name) + " in the wrong file");
        if (!seen.insert(std::string(name)).second) return fail(error, "counter " + std::string(name) + " repeated");
        // Checked after the insert, so the 65th distinct name fails.
        if (seen.size() > kMaxCounters) return fail(error, "too many counters");
        file.counters.emplace_back(name, *count);
    }
    // The text ran out, or was empty, before its total line.
    return fail(error, std::string("no ") + totalName(severity) + " line");
}

std::optional<uint64_t> parseAerTotal(std::string_view text) {
    // Only one trailing newline is dropped: "12\n\n" or " 12" yields null.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return parseCount(text);
}

const std::optional<AerFile>& AerCounts::of(AerSeverity severity) const {
    switch (severity) {
    case AerSeverity::Correctable: return correctable;
    case AerSeverity::NonFatal: return nonFatal;
    // Fatal falls through to the return below the switch, as would any value outside the enum.
    case AerSeverity::Fatal: break;
    }
    return fatal;
}

AerCounts aerCounts(const std::function<std::optional<std::string>(const std::string& file)>& read) {
    AerCounts out;
    const struct {
        const char* name;
        AerSeverity severity;
        std::optional<AerFile>* into;
    } files[] = {{"aer_dev_correctable", AerSeverity::Correctable, &out.correctable},
                 {"aer_dev_nonfatal", AerSeverity::NonFatal, &out.nonFatal},
                 {"aer_dev_fatal", AerSeverity::Fatal, &out.fatal}};
    for (const auto& f : files) {
        const auto text = read(f.name);
        // No text means the device has no such file: the field stays null and is not listed as
        // unreadable.
        if (!text) continue;
        *f.into = parseAerFile(*text, f.severity);
        if (!*f.into) out.unreadable.push_back(f.name);
    }
    const struct {
        const char* name;
        std::optional<uint64_t>* into;
    } totals[] = {{"aer_rootport_total_err_cor", &out.rootCorrectable},
                  {"aer_rootport_total_err_nonfatal", &out.rootNonFatal},
                  {"aer_rootport_total_err_fatal", &out.rootFatal}};
    for (const auto& t : totals) {
        const auto text = read(t.name);
        if (!text) continue;
        *t.into = parseAerTotal(*text);
        if (!*t.into) out.unreadable.push_back(t.name);
    }
    return out;
}

}  // namespace pcie
