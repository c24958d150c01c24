/*
 * Reads the command line into a RunConfig in two passes. First, --min-fps and --sweep are cut out
 * of argv by hand. Then getopt_long reads the rest in order, so a per-instance list such as
 * --codec 12,0 fills only as many instances as the --instance-num read before it allows. A bad
 * value records only the first error and reading goes on. Words that are no option, options
 * without effect and everything after an early stop are collected for the caller to name. The
 * result is Help, Run, or Refused when an error was recorded.
 */
#include "options.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Codes start at 256, so none collides with the short options 'h', 'r' and 'n' or with getopt's
// returns of 1, '?' and ':'.
enum LongOption {
    kCoreNum = 256,
    kCoreIdx,
    kInstanceNum,
    kCodec,
    kInput,
    kOutput,
    kBsSize,
    kBsMode,
    kEnableWtl,
    kWtlFormat,
    kPf,
    kPfClock,
    kBw,
    kMinor,
    kCbcrInterleave,
    kNv21,
    kSclw,
    kSclh,
    kSecondaryAxi,
    kDisableReorder,
    kJson,
    kStrict,
    kPromFile,
    kHelp,
};

// Every option except --json, --strict and --help takes a value. The all-null entry ends the table
// for getopt_long.
const option kLongOptions[] = {
    {"core-num", required_argument, nullptr, kCoreNum},
    {"coreIdx", required_argument, nullptr, kCoreIdx},
    {"instance-num", required_argument, nullptr, kInstanceNum},
    {"codec", required_argument, nullptr, kCodec},
    {"input", required_argument, nullptr, kInput},
    {"output", required_argument, nullptr, kOutput},
    {"bs-size", required_argument, nullptr, kBsSize},
    {"bsmode", required_argument, nullptr, kBsMode},
    {"enable-wtl", required_argument, nullptr, kEnableWtl},
    {"wtl-format", required_argument, nullptr, kWtlFormat},
    {"pf", required_argument, nullptr, kPf},
    {"pf-clock", required_argument, nullptr, kPfClock},
    {"bw", required_argument, nullptr, kBw},
    {"minor", required_argument, nullptr, kMinor},
    {"enable-cbcrinterleave", required_argument, nullptr, kCbcrInterleave},
    {"enable-nv21", required_argument, nullptr, kNv21},
    {"sclw", required_argument, nullptr, kSclw},
    {"sclh", required_argument, nullptr, kSclh},
    {"secondary-axi", required_argument, nullptr, kSecondaryAxi},
    {"disable-reorder", required_argument, nullptr, kDisableReorder},
    {"json", no_argument, nullptr, kJson},
    {"strict", no_argument, nullptr, kStrict},
    {"prom-file", required_argument, nullptr, kPromFile},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Splits at every comma and keeps empty items, so "12,,0" gives "12", "" and "0", and an empty
// value gives one empty item; it never returns an empty vector, which firstItem relies on.
std::vector<std::string> splitItems(const char* value) {
    std::vector<std::string> items;
    std::string item;
    for (const char* p = value;; ++p) {
        if (*p == ',' || *p == '\0') {
            items.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return items;
}

// Only the first item counts, and atoi turns text that is no number into 0, so -n 2,5 sets 2 and
// -n x sets 0.
int32_t firstItem(const char* value) { return std::atoi(splitItems(value).front().c_str()); }

// Item j of value goes to instance j, for as many instances as the count in force has.
template <typename Assign>
void perInstance(RunConfig& cfg, const char* value, Assign assign) {
    // Items beyond the count are dropped silently and missing ones leave the earlier values, so
    // with two instances --codec 12 sets instance 0 only.
    std::vector<std::string> items = splitItems(value);
    for (size_t j = 0; j < items.size() && j < cfg.instanceCount; ++j)
        assign(cfg.instances[j], items[j]);
}

template <typename Field>
void perInstanceInt(RunConfig& cfg, const char* value, Field InstanceSettings::*field) {
    perInstance(cfg, value, [field](InstanceSettings& s, const std::string& item) {
        // atoi gives 0 for text that is no number, and the cast narrows the result to the field's
        // own type.
        s.*field = static_cast<Field>(std::atoi(item.c_str()));
    });
}

void perInstanceFlag(RunConfig& cfg, const char* value, uint8_t InstanceSettings::*field) {
    perInstance(cfg, value, [field](InstanceSettings& s, const std::string& item) {
        // Any nonzero number is stored as 1, so --pf 2 is stored as 1 and --pf x as 0.
        s.*field = std::atoi(item.c_str()) != 0 ? 1 : 0;
    });
}

void perInstancePath(RunConfig& cfg, const char* value, char (InstanceSettings::*field)[kPathBytes],
                     const char* what, std::string& error) {
    perInstance(cfg, value, [&](InstanceSettings& s, const std::string& item) {
        // A path needs room for its terminating NUL. An item of kPathBytes bytes or more leaves
        // the field unchanged and records an error only if none was recorded before.
        if (item.size() >= kPathBytes) {
            if (error.empty())
                error = std::string(what) + " path longer than " +
                        std::to_string(kPathBytes - 1) + " bytes: " + item;
            return;
        }
        // Since the item is shorter than kPathBytes, strncpy fills the rest of the field with
        // NULs, which the whole-field copy into the decoder's create info relies on.
        std::strncpy(s.*field, item.c_str(), kPathBytes);
    });
}

// Takes every "--NAME VALUE" and "--NAME=VALUE" out of argv before getopt_long sees it and hands
// the value to take.
template <typename Take>
void takeOption(int& argc, char** argv, const std::string& name, Take take) {
    // Kept words, argv[0] included, are moved to the front of argv in their order, and the array
    // is closed with a null at the new argc.
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = nullptr;
        // The separate form needs a following word, so a bare name as the last argument is left in
        // argv for getopt_long; "NAME=" with nothing after it is matched and hands an empty value.
        if (arg == name && i + 1 < argc) value = argv[++i];
        else if (arg.rfind(name + "=", 0) == 0) value = argv[i] + name.size() + 1;
        if (value) take(value);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    argv[kept] = nullptr;
}

// --min-fps is taken out before getopt_long sees the arguments: as one of its options it would
// make the abbreviation --min, which users type for --minor, ambiguous.
void takeMinFps(int& argc, char** argv, RunConfig& cfg, std::string& error) {
    takeOption(argc, argv, "--min-fps", [&](const char* value) {
        char* end = nullptr;
        // The check refuses an empty value, trailing text, anything not above zero (nan fails it
        // too) and infinity, and resets the value to 0 so that no threshold applies.
        cfg.minFps = std::strtod(value, &end);
        if (*value == '\0' || *end != '\0' || !(cfg.minFps > 0) || !std::isfinite(cfg.minFps)) {
            cfg.minFps = 0;
            if (error.empty()) error = std::string("--min-fps needs frames per second above 0, not ") + value;
        }
    });
}

// --sweep N (every count from 1 to N) or a rising list of counts. Taken out first, like --min-fps,
// so that --input and --codec fill instance 0 wherever they stand.
bool readSweep(const char* value, RunConfig& cfg) {
    // Each item must be a whole decimal count from 1 to kMaxInstances and larger than the one
    // before, so "1,2,4,8" is accepted while "1,4,2" and "2,,4" are refused and leave the config
    // as it was.
    std::vector<std::string> items = splitItems(value);
    std::vector<long> counts;
    for (const std::string& item : items) {
        char* end = nullptr;
        long count = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || count < 1 || count > long(kMaxInstances)) return false;
        if (!counts.empty() && count <= counts.back()) return false;
        counts.push_back(count);
    }
    // A single count N expands to every count from 1 to N: "4" becomes 1,2,3,4, and "1" stays 1.
    if (counts.size() == 1)
        for (long c = counts[0] - 1; c >= 1; --c) counts.insert(counts.begin(), c);
    // Rising counts between 1 and kMaxInstances number at most kMaxInstances, which bounds how
    // many entries sweepCounts must hold.
    cfg.sweepLength = static_cast<uint32_t>(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) cfg.sweepCounts[i] = static_cast<uint16_t>(counts[i]);
    return true;
}

// Each --sweep is read in turn, so the last valid one decides the counts, while a refused one only
// records the error.
void takeSweep(int& argc, char** argv, RunConfig& cfg, std::string& error) {
    takeOption(argc, argv, "--sweep", [&](const char* value) {
        if (!readSweep(value, cfg) && error.empty())
            error = std::string("--sweep needs a count from 1 to ") + std::to_string(kMaxInstances) +
                    " or a rising list of such counts, not " + value;
    });
    // A sweep starts from one instance, so that the --input and --codec lists read afterwards fill
    // instance 0, which each round copies to the others.
    if (cfg.sweepLength > 0) cfg.instanceCount = 1;
}

} // namespace

ParseResult parseOptions(int argc, char** argv, RunConfig& cfg, std::string& error,
                         std::vector<std::string>* ignored) {
    std::vector<std::string> dropped;
    // Both are cut out before getopt_long runs, so --sweep's count of 1 is in force before any
    // per-instance list is read.
    takeMinFps(argc, argv, cfg, error);
    takeSweep(argc, argv, cfg, error);
    optind = 0; // restart getopt's scan; the tests parse several command lines in one process
    for (;;) {
        int longIndex = -1;
        // "-" first: words that are no option come back in place (as 1) instead of being moved
        // behind the options, so each can be named where it stands.
        int opt = getopt_long(argc, argv, "-hrn:", kLongOptions, &longIndex);
        // An unknown option or a missing value stops the loop, and the loop after it reports the
        // words still unread.
        if (opt == -1 || opt == '?' || opt == ':') break;
        if (opt == 1) {
            dropped.push_back(optarg);
            continue;
        }
        // A per-instance list read while the count is 0 reaches no instance.
        if (longIndex >= 0 && kLongOptions[longIndex].has_arg == required_argument && opt != kInstanceNum &&
            opt != kMinor && opt != kPromFile && opt != kCoreNum && opt != kCoreIdx && cfg.instanceCount == 0)
            dropped.push_back(std::string("--") + kLongOptions[longIndex].name + " " + optarg);
        // Each per-instance option writes through a member pointer, so a new one needs a
        // LongOption code, an entry in kLongOptions and a case here.
        switch (opt) {
        case 'h':
        case kHelp:
            // Help is refused once an error was recorded, so --min-fps 0 --help reports the error
            // instead of printing help.
            if (error.empty()) return ParseResult::Help;
            break;
        case 'r': cfg.frameOutput = 1; break;
        case 'n': cfg.n = firstItem(optarg); break;
        case kInstanceNum: {
            // firstItem reads --instance-num 2,3 as 2 and a word that is no number as 0, and a
            // count of 0 is accepted.
            const int32_t count = firstItem(optarg);
            if (cfg.sweepLength > 0) {
                if (error.empty()) error = "--sweep sets the instance counts: leave out --instance-num";
            } else if (count < 0 || uint32_t(count) > kMaxInstances) {
                // The count stays as it was, so no list can be read past the instance table.
                if (error.empty())
                    error = "at most " + std::to_string(kMaxInstances) + " instances are supported, " +
                            optarg + " asked for";
            } else {
                cfg.instanceCount = static_cast<uint32_t>(count);
            }
            break;
        }
        // atoi reads a word that is no number as 0, so --minor x selects card 0.
        case kMinor: cfg.minor = std::atoi(optarg); break;
        case kInput: perInstancePath(cfg, optarg, &InstanceSettings::input, "input", error); break;
        case kOutput: perInstancePath(cfg, optarg, &InstanceSettings::output, "output", error); break;
        case kCodec: perInstanceInt(cfg, optarg, &InstanceSettings::codec); break;
        case kBsMode: perInstanceInt(cfg, optarg, &InstanceSettings::bsMode); break;
        case kBsSize: perInstanceInt(cfg, optarg, &InstanceSettings::bsSize); break;
        case kWtlFormat: perInstanceInt(cfg, optarg, &InstanceSettings::wtlFormat); break;
        case kPfClock: perInstanceInt(cfg, optarg, &InstanceSettings::pfClock); break;
        case kBw: perInstanceInt(cfg, optarg, &InstanceSettings::bw); break;
        case kCbcrInterleave: perInstanceInt(cfg, optarg, &InstanceSettings::cbcrInterleave); break;
        case kNv21: perInstanceInt(cfg, optarg, &InstanceSettings::nv21); break;
        case kSclw: perInstanceInt(cfg, optarg, &InstanceSettings::scaleWidth); break;
        case kSclh: perInstanceInt(cfg, optarg, &InstanceSettings::scaleHeight); break;
        case kDisableReorder: perInstanceInt(cfg, optarg, &InstanceSettings::disableReorder); break;
        case kEnableWtl: perInstanceFlag(cfg, optarg, &InstanceSettings::enableWtl); break;
        case kPf: perInstanceFlag(cfg, optarg, &InstanceSettings::pf); break;
        case kSecondaryAxi: {
            // The base is decided once for the whole list: "0x3,5" is read as 0x3 and 0x5.
            int base = std::strncmp(optarg, "0x", 2) == 0 ? 16 : 10;
            perInstance(cfg, optarg, [base](InstanceSettings& s, const std::string& item) {
                // With base 16 strtoul also accepts a 0x prefix on later items, while with base 10
                // an item such as "0x5" is read as 0.
                s.secondaryAxi = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, base));
            });
            break;
        }
        case kJson: cfg.json = 1; break;
        case kStrict: cfg.strict = 1; break;
        case kPromFile: cfg.promFile = optarg; break;
        // Only --core-num and --coreIdx have no case of their own; both are long options that take
        // a value, so longIndex and optarg are set here.
        default: // --core-num, --coreIdx: accepted for compatibility, no effect
            dropped.push_back(std::string("--") + kLongOptions[longIndex].name + " " + optarg);
            break;
        }
    }
    // Where reading stopped, everything after is left unread.
    for (int i = optind; i < argc; ++i) dropped.push_back(argv[i]);
    // When ignored is null, the collected words are discarded.
    if (ignored) *ignored = std::move(dropped);
    return error.empty() ? ParseResult::Run : ParseResult::Refused;
}

// The name is shown without its directories, so ./bin/vidprobe appears as vidprobe.
void printHelp(FILE* out, const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    const char* name = slash ? slash + 1 : argv0;
    const char* separator =
        "------------------------------------------------------------------------------";
    std::fprintf(out, "%s\n", separator);
    // These three numbers are written out literally and match kVidprobeVersion in json_output.h.
    std::fprintf(out, "%s(API v%d.%d.%d)\n", name, 5, 5, 72);
    std::fprintf(out, "\tSample program decoder\n");
    std::fprintf(out, "%s\n", separator);
    std::fprintf(out, "%s [option] --instance-num <n> --input <stream list> --codec <codec list>\n", name);
    static const char* const lines[] = {
        "--instance-num    total instance-number to run. all instance should be set for every "
        "option.",
        "--codec           The index of codec (AVC = 0, HEVC = 12, VP9 = 13, AVS2 = 14).\n"
        "                  if instance-num > 0, HEVC instance-num=2, parameter is: --codec=12,12 ",
        "--input           bitstream path.",
        "--bs-size         bit stream buffer size in byte, if set 0, decode auto set size.",
        "--minor           The index of card.",
        "-r                          write every decoded frame (RGB24) to test_<instance>.rgb.",
        "-n                          decoding threads of each decoder (0 or 1: one).",
        "--sweep N|LIST              run 1 to N instances (or the counts of LIST, such as 1,2,4,8)",
        "                            of one --input and --codec; fps per count and the knee.",
        "--json                      print the result as one JSON document on standard output.",
        "--strict                    exit 1 below --min-fps, 2 when an instance or the device fails.",
        "--min-fps                   lowest total fps of the run (with --strict).",
        "--prom-file FILE            also write Prometheus metrics of the run to FILE.",
        "-h, --help                  print this help.",
    };
    for (const char* line : lines) std::fprintf(out, "%s\n", line);
}
