/*
 * Table-driven checks of parse_arguments: each Case gives the arguments after the program name,
 * the expected ParseOutcome and, for runs that go ahead, the resulting sizes, devices, mode and
 * repeats. Every case gets a fresh XferSettings and a gpu_count callback that reports three GPUs,
 * so the default device list is {0, 1, 2} and any index of 3 or more is out of range. Two smaller
 * tests check the list of ignored arguments and show that a failing argument ends the run before
 * the GPU count is ever asked.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace {

// The same list as the XferSettings default (4kb doubling up to 256kb); it is expected whenever no
// size option builds a list.
const std::vector<int64_t> kDefaultSizes = {4096, 8192, 16384, 32768, 65536, 131072, 262144};

// When run is false only the outcome is compared, so sizes, devices, mode and repeats are left
// empty or zero in those rows.
struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program name
    bool run;
    int exit_code;
    std::string message;
    std::vector<int64_t> sizes;
    std::vector<int> devices;
    int mode;
    int repeats;
};

// Worked sizes: factor 4 from 4096 gives 16384 and 65536, and the next step, 262144, passes the
// 64kb end. Increment 8kb from 4096 gives 12288 and then 20480, which equals the end and is kept.
// In this table the messages ending in "!!!" and the range and empty --device errors leave exit
// code 0, while the newer checks exit 2. The value 3000000000 is above the int maximum of
// 2147483647, so it is reported as not a whole number.
const Case kCases[] = {
    {"defaults", {}, true, 0, "", kDefaultSizes, {0, 1, 2}, 0, 100},
    {"factor", {"--start", "4kb", "--end", "64kb", "--factor", "4"}, true, 0, "",
     {4096, 16384, 65536}, {0, 1, 2}, 0, 100},
    {"increment_includes_end", {"--start", "4kb", "--end", "20kb", "--increment", "8kb"}, true, 0,
     "", {4096, 12288, 20480}, {0, 1, 2}, 0, 100},
    {"factor_wins_over_increment",
     {"--increment", "1kb", "--start", "1mb", "--end", "4mb", "--factor", "2"}, true, 0, "",
     {1048576, 2097152, 4194304}, {0, 1, 2}, 0, 100},
    {"start_alone_keeps_defaults", {"--start", "8kb"}, true, 0, "", kDefaultSizes, {0, 1, 2}, 0, 100},
    {"units", {"--start", "1gb", "--end", "1gb", "--increment", "1mb"}, true, 0, "", {1073741824},
     {0, 1, 2}, 0, 100},
    {"device_order_and_repeat", {"--device", "1,0", "--device", "2,2"}, true, 0, "", kDefaultSizes,
     {2, 2}, 0, 100},
    {"device_empty_items_skipped", {"--device", "1,,0,"}, true, 0, "", kDefaultSizes, {1, 0}, 0, 100},
    {"mode_d2h_then_h2d", {"--mode", "--d2h"}, true, 0, "", kDefaultSizes, {0, 1, 2}, 1, 100},
    {"mode_without_dashes_ignored", {"--mode", "d2h"}, true, 0, "", kDefaultSizes, {0, 1, 2}, 0, 100},
    {"repeats", {"--repeats", "7", "unknown", "args"}, true, 0, "", kDefaultSizes, {0, 1, 2}, 0, 7},
    // A value that is itself an option name acts as that option.
    {"value_is_option", {"--mode", "--repeats", "3"}, true, 0, "", kDefaultSizes, {0, 1, 2}, 0, 3},

    {"error_before_version", {"--repeats", "0x", "--version"}, false, 2,
     "Invalid value '0x' of --repeats: expected a whole number.\n", {}, {}, 0, 0},
    {"version_after_options", {"--repeats", "5", "--version"}, false, 0, "Version: 0.0.1\n", {}, {},
     0, 0},
    {"device_out_of_range", {"--device", "0,3"}, false, 0, "device_index must >= 0 and < 3 !!!\n",
     {}, {}, 0, 0},
    {"device_negative", {"--device", "-1"}, false, 0, "device_index must >= 0 and < 3 !!!\n", {},
     {}, 0, 0},
    {"device_empty", {"--device", ","}, false, 0, "--device must specify devices.\n", {}, {}, 0, 0},
    {"device_not_number", {"--device", "0,x"}, false, 2, "Invalid device index 'x' in --device.\n",
     {}, {}, 0, 0},
    {"upper_case_unit", {"--start", "4KB"}, false, 0, "Input size must add kb/mb/gb !!!\n", {}, {},
     0, 0},
    {"zero_size", {"--end", "0mb"}, false, 0, "Input items must > 0 !!!\n", {}, {}, 0, 0},
    {"size_short", {"--start", "4"}, false, 2,
     "Invalid value '4' of --start: expected a count followed by kb, mb or gb.\n", {}, {}, 0, 0},
    {"size_not_number", {"--increment", "4.5kb"}, false, 2,
     "Invalid value '4.5kb' of --increment: expected a whole number followed by kb, mb or gb.\n",
     {}, {}, 0, 0},
    {"size_overflow", {"--end", "99999999999gb"}, false, 2,
     "Invalid value '99999999999gb' of --end: too large.\n", {}, {}, 0, 0},
    {"factor_zero", {"--factor", "0"}, false, 0, "Input items must > 0 !!!\n", {}, {}, 0, 0},
    {"factor_one", {"--factor", "1"}, false, 2,
     "--factor must be at least 2: a factor of 1 never reaches the end size.\n", {}, {}, 0, 0},
    {"factor_without_start", {"--factor", "2", "--end", "8kb"}, false, 0,
     "factor, start, end must be input at same time\n", {}, {}, 0, 0},
    {"too_many_sizes", {"--start", "1kb", "--end", "8000000000gb", "--increment", "1kb"}, false, 2,
     "--start, --end and --increment give more than 4096 transfer sizes.\n", {}, {}, 0, 0},
    {"increment_without_end", {"--increment", "2kb", "--start", "8kb"}, false, 0,
     "increment, start, end must be input at same time\n", {}, {}, 0, 0},
    {"repeats_zero", {"--repeats", "0"}, false, 0, "Input repeats must > 0 !!!\n", {}, {}, 0, 0},
    {"repeats_too_large", {"--repeats", "3000000000"}, false, 2,
     "Invalid value '3000000000' of --repeats: expected a whole number.\n", {}, {}, 0, 0},
    {"value_missing", {"--start", "4kb", "--end"}, false, 2, "Option --end needs a value.\n", {},
     {}, 0, 0},

    {"bandwidth_default_sizes", {"--bandwidth"}, true, 0, "", {1048576, 4194304, 16777216}, {0, 1, 2}, 0, 100},
    {"p2p_given_sizes", {"--p2p", "--start", "1mb", "--end", "2mb", "--factor", "2"}, true, 0, "",
     {1048576, 2097152}, {0, 1, 2}, 0, 100},
    {"help_before_errors_after", {"--help", "--repeats", "0"}, false, 0, kXferclockHelp, {}, {}, 0, 0},
    {"short_help", {"--repeats", "4", "-h"}, false, 0, kXferclockHelp, {}, {}, 0, 0},
    {"bidirectional_alone", {"--bidirectional"}, false, 2, "--bidirectional needs --bandwidth.\n", {}, {}, 0, 0},
    {"pageable_with_p2p", {"--p2p", "--pageable"}, false, 2, "--pageable needs --bandwidth.\n", {}, {}, 0, 0},
    {"min_bandwidth_alone", {"--min-bandwidth", "5"}, false, 2, "--min-bandwidth needs --bandwidth or --p2p.\n",
     {}, {}, 0, 0},
    {"min_bandwidth_nan", {"--p2p", "--min-bandwidth", "nan"}, false, 2,
     "Invalid value 'nan' of --min-bandwidth: expected GB/s above 0.\n", {}, {}, 0, 0},
    {"samples_zero", {"--bandwidth", "--samples", "0"}, false, 2,
     "Invalid value '0' of --samples: expected at least 1.\n", {}, {}, 0, 0},
    {"bandwidth_and_p2p", {"--bandwidth", "--p2p"}, false, 2,
     "--bandwidth and --p2p are separate runs: give one of them.\n", {}, {}, 0, 0},
};

// GoogleTest calls this to print a parameter, so a failure names the case rather than dumping its
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseArguments : public testing::TestWithParam<Case> {};

TEST_P(ParseArguments, Case)
{
    const Case& c = GetParam();
    std::vector<std::string> args = {"xferclock"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    XferSettings settings;
    // A GPU count of 3 makes 0..2 the valid device indices and {0, 1, 2} the default device list.
    ParseOutcome outcome = parse_arguments(args, [] { return 3; }, settings);
    EXPECT_EQ(outcome.run, c.run);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.message, c.message);
    // A stopped run makes no promise about the settings, so they are checked only when the run
    // goes ahead.
    if (c.run) {
        EXPECT_EQ(settings.sizes, c.sizes);
        EXPECT_EQ(settings.devices, c.devices);
        EXPECT_EQ(settings.mode, c.mode);
        EXPECT_EQ(settings.repeats, c.repeats);
    }
}

// The case name becomes the test name, so each name must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Xferclock, ParseArguments, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Every argument that means nothing is named, the values of unknown options too; an option's
// value that is itself an option is not.
TEST(ParseArgumentsIgnored, NamesEveryIgnoredArgument)
{
    struct IgnoredCase {
        std::vector<std::string> args;
        std::vector<std::string> ignored;
        int mode;
    };
    // "--repeat 5" matches no option, so its value is named as ignored too. After "--mode",
    // "--repeats" is taken as an option and consumes 3, so nothing is ignored and mode stays 0.
    const IgnoredCase cases[] = {
        {{"--mode", "d2h"}, {"d2h"}, 0},
        {{"--repeat", "5", "--devices", "3"}, {"--repeat", "5", "--devices", "3"}, 0},
        {{"--mode", "--d2h", "--json", "extra"}, {"extra"}, 1},
        {{"--mode", "--repeats", "3", "--one-at-a-time"}, {}, 0},
    };
    for (const IgnoredCase& c : cases) {
        std::vector<std::string> args = {"xferclock"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        XferSettings settings;
        // A count of 1 is enough here, since none of these cases names a device.
        ASSERT_TRUE(parse_arguments(args, [] { return 1; }, settings).run);
        EXPECT_EQ(settings.ignored, c.ignored) << c.args[0];
        EXPECT_EQ(settings.mode, c.mode) << c.args[0];
    }
}

// Argument errors end the run before any GPU work, so the GPU count is not even asked.
TEST(ParseArgumentsGpu, ErrorsNeedNoGpu)
{
    XferSettings settings;
    bool asked = false;
    // "4KB" fails the unit check before --version is reached, so the run stops and the callback
    // never sets asked.
    ParseOutcome outcome = parse_arguments({"xferclock", "--start", "4KB", "--version"},
                                           [&] { asked = true; return 0; }, settings);
    EXPECT_FALSE(outcome.run);
    EXPECT_FALSE(asked);
}

}  // namespace
