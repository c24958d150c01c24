// The kernel's AER counters of one device, as sysfs publishes them:
//   aer_dev_correctable, aer_dev_nonfatal, aer_dev_fatal: one "NAME COUNT" line per error
//     kind, closed by TOTAL_ERR_COR, TOTAL_ERR_NONFATAL or TOTAL_ERR_FATAL;
//   aer_rootport_total_err_cor|nonfatal|fatal (root ports): one number, the errors the port
//     received from the devices below it.
// The parsers are pure and strict: a file that does not have this shape (cut short, a count
// that is no decimal number or overflows, a repeated name) is refused whole rather than read
// in part, so a damaged file never passes for a clean one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pcie {

enum class AerSeverity { Correctable, NonFatal, Fatal };

// "correctable", "nonfatal", "fatal": the word the metrics and the JSON use.
const char* aerSeverityName(AerSeverity severity);

struct AerFile {
    std::vector<std::pair<std::string, uint64_t>> counters;  // in file order, the total left out
    uint64_t total = 0;                                      // the TOTAL_ERR_* line
};

// Null, with the reason in *error when given, for a text that is not such a file.
std::optional<AerFile> parseAerFile(std::string_view text, AerSeverity severity, std::string* error = nullptr);
// One decimal count and an optional newline; null for anything else.
std::optional<uint64_t> parseAerTotal(std::string_view text);

// All AER counters of one device. Null where the kernel has no file (no AER capability, an
// older kernel) or the file could not be read; the names of files that exist but could not be
// read or parsed are in `unreadable`.
struct AerCounts {
    std::optional<AerFile> correctable, nonFatal, fatal;
    std::optional<uint64_t> rootCorrectable, rootNonFatal, rootFatal;
    std::vector<std::string> unreadable;

    const std::optional<AerFile>& of(AerSeverity severity) const;
};

// All counters of one device through `read`, which gives the text of one of the device's sysfs
// files by name, or nothing when the device has no such file. Whoever owns the host access
// supplies it (the sysfs reader below, gputuner's host layer).
AerCounts aerCounts(const std::function<std::optional<std::string>(const std::string& file)>& read);

}  // namespace pcie
