// Reads the arguments from first to last. An option that takes a value moves on to that value,
// and the checks after it in the chain are made against the value, so a value that is itself an
// option name acts as that option.
#include "options.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace {

constexpr int kUsageError = 2;  // malformed input the checks of the tool do not name

// Returns an outcome with run false. The fourth ParseOutcome field keeps its default, unlike
// --version and --help, which set it to false.
ParseOutcome end_run(int exit_code, std::string message)
{
    return ParseOutcome{false, exit_code, std::move(message)};
}

// A whole decimal integer with an optional sign, within int64.
bool parse_integer(const std::string& text, int64_t* out)
{
    // An optional sign is skipped. An empty text or a sign alone leaves i at the end and is
    // refused, so text[0] is never read on empty text.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size())
        return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        int digit = text[i] - '0';
        // Refuses before overflow: value*10 + digit must stay at most INT64_MAX. For example,
        // 922337203685477580 followed by 8 is refused, while followed by 7 it gives INT64_MAX. The
        // magnitude is built positive, so the accepted range runs from -INT64_MAX to INT64_MAX.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = text[0] == '-' ? -value : value;
    return true;
}

// "<count>kb", "<count>mb" or "<count>gb" into bytes; an empty outcome means success.
ParseOutcome parse_size(const std::string& option, const std::string& value, int64_t* bytes)
{
    // A value under two characters has no room for a unit.
    if (value.size() < 2)
        return end_run(kUsageError, "Invalid value '" + value + "' of " + option +
                                        ": expected a count followed by kb, mb or gb.\n");
    std::string unit = value.substr(value.size() - 2);
    // Units are lowercase only and binary: "4kb" is 4096 bytes, while "4KB" gets scale 0.
    int64_t scale = unit == "kb" ? 1024 : unit == "mb" ? 1048576 : unit == "gb" ? 1073741824 : 0;
    if (scale == 0)
        return end_run(0, "Input size must add kb/mb/gb !!!\n");
    std::string digits = value.substr(0, value.size() - 2);
    int64_t count = 0;
    // Only digits are allowed, so a sign is refused here even though parse_integer would accept
    // one: "+4kb" and "-4kb" are both invalid.
    bool only_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!only_digits || !parse_integer(digits, &count))
        return end_run(kUsageError, "Invalid value '" + value + "' of " + option +
                                        ": expected a whole number followed by kb, mb or gb.\n");
    // A zero count such as "0kb" is caught by this check.
    if (count < 1)
        return end_run(0, "Input items must > 0 !!!\n");
    // Keeps count*scale within int64: for gb the largest count is 8589934591, which is 2^33 - 1.
    if (count > std::numeric_limits<int64_t>::max() / scale)
        return end_run(kUsageError, "Invalid value '" + value + "' of " + option + ": too large.\n");
    *bytes = count * scale;
    return {};
}

ParseOutcome parse_devices(const std::string& value, const std::function<int()>& gpu_count,
                           std::vector<int>* devices)
{
    // Each --device replaces the previous list, so the last one wins; repeated indices such as
    // "0,0" are kept as given.
    devices->clear();
    size_t begin = 0;
    // Looping while begin <= size still reads the item after the last comma, and setting begin
    // past the end stops the loop. With an empty value, the single empty item is skipped and the
    // list stays empty.
    while (begin <= value.size()) {
        size_t comma = value.find(',', begin);
        // With no comma left, substr takes the rest of the value.
        std::string item = value.substr(begin, comma - begin);
        begin = comma == std::string::npos ? value.size() + 1 : comma + 1;
        if (item.empty())
            continue;  // "0,,1" and a trailing comma name no device
        int64_t index = 0;
        if (!parse_integer(item, &index) || index < std::numeric_limits<int>::min() ||
            index > std::numeric_limits<int>::max())
            return end_run(kUsageError, "Invalid device index '" + item + "' in --device.\n");
        // The count is asked only once an index has been read, so a value of bare commas reaches
        // the empty-list message without asking it.
        int count = gpu_count();
        // Valid indices run from 0 to count - 1: with 2 GPUs, "2" is refused.
        if (index < 0 || index >= count)
            return end_run(0, "device_index must >= 0 and < " + std::to_string(count) + " !!!\n");
        devices->push_back(static_cast<int>(index));
    }
    if (devices->empty())
        return end_run(0, "--device must specify devices.\n");
    return {};
}

// Each size is one measured batch; a range beyond this many sizes is a typing error, and its list
// alone would exhaust memory.
constexpr size_t kMaxSizes = 4096;

ParseOutcome too_many_sizes()
{
    return end_run(kUsageError, "--start, --end and --increment give more than " +
                                    std::to_string(kMaxSizes) + " transfer sizes.\n");
}

// Builds the size list from start, end and factor or increment, or keeps the default.
ParseOutcome build_sizes(XferSettings& s)
{
    // -1 marks an option that was not given. A factor takes precedence over an increment when both
    // are given.
    if (s.factor != -1) {
        if (s.start == -1 || s.end == -1)
            return end_run(0, "factor, start, end must be input at same time\n");
        s.sizes.clear();
        // Builds a geometric series: start 4kb, end 64kb and factor 2 give 4096, 8192, 16384,
        // 32768, 65536. A start above the end gives an empty list. Since the factor is at least 2,
        // the list stays under 64 entries without the size cap.
        for (int64_t size = s.start; size <= s.end;) {
            s.sizes.push_back(size);
            // Stops before size*factor could overflow: at 65536 with end 65536 and factor 2, 65536
            // > 32768 ends the list.
            if (size > s.end / s.factor)
                break;
            size *= s.factor;
        }
    } else if (s.increment != -1) {
        if (s.start == -1 || s.end == -1)
            return end_run(0, "increment, start, end must be input at same time\n");
        s.sizes.clear();
        // Builds an arithmetic series: start 1kb, end 3kb and increment 1kb give 1024, 2048, 3072.
        // The increment is at least 1024, since parse_size refuses zero counts.
        for (int64_t size = s.start; size <= s.end;) {
            // The cap is checked before pushing, so exactly kMaxSizes sizes are allowed and one
            // more is refused.
            if (s.sizes.size() == kMaxSizes)
                return too_many_sizes();
            s.sizes.push_back(size);
            // Stops before size + increment could overflow: at 3072 with end 3072 and increment
            // 1024, 3072 > 2048 ends the list.
            if (size > s.end - s.increment)
                break;
            size += s.increment;
        }
    }
    // Without a factor or an increment the size list is untouched, so --start and --end alone
    // change nothing.
    return {};
}

}  // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& args,
                             const std::function<int()>& gpu_count, XferSettings& s)
{
    // Records that --device was given, so that the explicit list is not replaced by every GPU at
    // the end.
    bool devices_given = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        bool matched = false;  // the argument (or the value it became) meant something
        // Moves to the option's value; false when the option is the last argument.
        auto take_value = [&]() {
            if (i + 1 >= args.size())
                return false;
            arg = args[++i];
            return true;
        };
        auto missing = [&](const char* option) {
            return end_run(kUsageError, std::string("Option ") + option + " needs a value.\n");
        };

        // --version and --help stop at once; arguments after them are never read or checked.
        if (arg == "--version")
            return ParseOutcome{false, 0, std::string("Version: ") + kXferclockVersion + "\n", false};
        if (arg == "-h" || arg == "--help")
            return ParseOutcome{false, 0, kXferclockHelp, false};
        if (arg == "--device") {
            if (!take_value())
                return missing("--device");
            ParseOutcome outcome = parse_devices(arg, gpu_count, &s.devices);
            if (!outcome.run)
                return outcome;
            devices_given = true;
            matched = true;
        }
        // For "--mode --json", the value matches neither direction, so matched stays false here
        // and the --json check further down the chain sets json.
        if (arg == "--mode") {
            if (!take_value())
                return missing("--mode");
            if (arg == "--h2d")
                s.mode = 0;
            else if (arg == "--d2h")
                s.mode = 1;
            // An unrecognized mode value leaves s.mode unchanged and, if no later check takes it,
            // lands in ignored.
            matched = arg == "--h2d" || arg == "--d2h";
            // mode_given stays true once any --mode was accepted; bandwidth_directions uses it to
            // limit the directions.
            s.mode_given = s.mode_given || matched;
        }
        for (auto [option, target] : {std::pair{"--start", &s.start}, std::pair{"--end", &s.end},
                                      std::pair{"--increment", &s.increment}}) {
            if (arg != option)
                continue;
            if (!take_value())
                return missing(option);
            ParseOutcome outcome = parse_size(option, arg, target);
            if (!outcome.run)
                return outcome;
            matched = true;
        }
        if (arg == "--factor") {
            if (!take_value())
                return missing("--factor");
            if (!parse_integer(arg, &s.factor))
                return end_run(kUsageError, "Invalid value '" + arg + "' of --factor: expected a whole number.\n");
            if (s.factor < 1)
                return end_run(0, "Input items must > 0 !!!\n");
            if (s.factor == 1)
                return end_run(kUsageError, "--factor must be at least 2: a factor of 1 never reaches the end size.\n");
            matched = true;
        }
        for (auto [option, flag] : {std::pair{"--json", &s.json}, std::pair{"--strict", &s.strict},
                                    std::pair{"--bandwidth", &s.bandwidth},
                                    std::pair{"--bidirectional", &s.bidirectional},
                                    std::pair{"--pageable", &s.pageable},
                                    std::pair{"--one-at-a-time", &s.one_at_a_time},
                                    std::pair{"--p2p", &s.p2p}}) {
            if (arg == option)
                *flag = matched = true;
        }
        if (arg == "--prom-file") {
            if (!take_value())
                return missing("--prom-file");
            s.prom_file = arg;
            matched = true;
        }
        if (arg == "--max-latency-us") {
            if (!take_value())
                return missing("--max-latency-us");
            char* end = nullptr;
            // The whole value must parse, and !(x > 0) refuses NaN along with zero and negatives.
            s.max_latency_us = std::strtod(arg.c_str(), &end);
            if (arg.empty() || *end != '\0' || !(s.max_latency_us > 0))
                return end_run(kUsageError, "Invalid value '" + arg + "' of --max-latency-us: expected microseconds above 0.\n");
            matched = true;
        }
        if (arg == "--min-bandwidth") {
            if (!take_value())
                return missing("--min-bandwidth");
            char* end = nullptr;
            s.min_bandwidth_gbps = std::strtod(arg.c_str(), &end);
            // The value must be a finite number above 0; NaN fails the > 0 test.
            if (arg.empty() || *end != '\0' || !(s.min_bandwidth_gbps > 0) || !std::isfinite(s.min_bandwidth_gbps))
                return end_run(kUsageError, "Invalid value '" + arg + "' of --min-bandwidth: expected GB/s above 0.\n");
            matched = true;
        }
        // --repeats and --samples share one parser. Only --repeats has its own floor message; the
        // empty floor of --samples selects the kUsageError message instead.
        for (auto [option, target, floor] : {std::tuple{"--repeats", &s.repeats, "Input repeats must > 0 !!!\n"},
                                             std::tuple{"--samples", &s.samples, ""}}) {
            if (arg != option)
                continue;
            if (!take_value())
                return missing(option);
            int64_t value = 0;
            // The range is checked on the int64 value, before the narrowing cast below.
            if (!parse_integer(arg, &value) || value > std::numeric_limits<int>::max() ||
                value < std::numeric_limits<int>::min())
                return end_run(kUsageError, "Invalid value '" + arg + "' of " + option + ": expected a whole number.\n");
            if (value < 1)
                return *floor ? end_run(0, floor)
                              : end_run(kUsageError, "Invalid value '" + arg + "' of " + option + ": expected at least 1.\n");
            *target = static_cast<int>(value);
            matched = true;
        }
        // Unmatched arguments and unused values are kept for main to report as ignored.
        if (!matched)
            s.ignored.push_back(arg);
    }

    // These checks run after the loop, so the options may come in any order.
    for (auto [given, option] : {std::pair{s.bidirectional, "--bidirectional"}, std::pair{s.pageable, "--pageable"}})
        if (given && !s.bandwidth)
            return end_run(kUsageError, std::string(option) + " needs --bandwidth.\n");
    if (s.min_bandwidth_gbps > 0 && !s.bandwidth && !s.p2p)
        return end_run(kUsageError, "--min-bandwidth needs --bandwidth or --p2p.\n");
    if (s.bandwidth && s.p2p)
        return end_run(kUsageError, "--bandwidth and --p2p are separate runs: give one of them.\n");

    // Sizes are built only once every option has been read, so --start, --end and --factor may
    // come in any order.
    ParseOutcome outcome = build_sizes(s);
    if (!outcome.run)
        return outcome;
    s.sizes_given = s.factor != -1 || s.increment != -1;
    // Bandwidth and pair runs without a given range replace the default sizes with
    // kBandwidthSizes.
    if ((s.bandwidth || s.p2p) && !s.sizes_given)
        s.sizes = kBandwidthSizes;
    if (!devices_given) {
        s.devices.clear();
        // Without --device every GPU from 0 to count - 1 is measured; a count of 0 leaves the list
        // empty.
        for (int d = 0, count = gpu_count(); d < count; ++d)
            s.devices.push_back(d);
    }
    return {};
}

const char* const kXferclockHelp =
    "Usage: xferclock [options]\n"
    "Times copies between host and GPU memory (latency by default), or GPU to GPU.\n"
    "\n"
    "  --device LIST          GPU indices, comma-separated, in this order (default: every GPU)\n"
    "  --mode --h2d|--d2h     direction of the copies (default --h2d)\n"
    "  --start SIZE --end SIZE (--factor N | --increment SIZE)\n"
    "                         transfer sizes; SIZE is a count with kb, mb or gb (e.g. 4kb)\n"
    "  --repeats N            copies per latency figure (default 100)\n"
    "  --bandwidth            GB/s per size and GPU, host to device and device to host\n"
    "                         (only the --mode direction when --mode is given)\n"
    "  --bidirectional        with --bandwidth: also both directions at once\n"
    "  --pageable             with --bandwidth: host memory that is not page-locked\n"
    "  --p2p                  every ordered GPU pair: bandwidth and latency, peer access on\n"
    "                         and off, with a data check per pair\n"
    "  --samples N            timed samples per figure after a warm-up; median, min and max\n"
    "                         (default 5)\n"
    "  --one-at-a-time        measure the GPUs one after the other, not at the same time\n"
    "  --json                 one JSON document on standard output\n"
    "  --strict               exit 0 all passed, 1 a threshold or data check failed, 2 no result\n"
    "  --max-latency-us US    highest GPU-timed latency per copy\n"
    "  --min-bandwidth GB/S   lowest median bandwidth (with --bandwidth or --p2p)\n"
    "  --prom-file FILE       also write Prometheus metrics to FILE\n"
    "  --version              print the version\n"
    "  -h, --help             print this help\n";
