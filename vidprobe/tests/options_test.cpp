// The command line: per-instance lists, the order rule, and where reading stops.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Keeps the parsed config together with the strings its pointers refer to.
struct Parsed {
    ParseResult result;
    RunConfig config;
    std::string error;
    std::vector<std::string> ignored;
    std::vector<std::string> args; // what config's pointers (--prom-file) point into
};

// Puts a program name in front and builds a null-terminated argv of pointers into args' strings,
// the form getopt_long reads.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vidprobe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Value-initialisation zero-fills config, which parseOptions requires of its caller.
    Parsed p{};
    p.result = parseOptions(static_cast<int>(args.size()), argv.data(), p.config, p.error, &p.ignored);
    p.args = std::move(args); // the vector's buffer, and so every string in it, stays where it is
    return p;
}

// name labels the case in the trace; check runs on the config when parsing returned Run.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const RunConfig&)> check;
};

TEST(Options, PerInstanceItemsFollowTheCountInForce) {
    const OptionCase cases[] = {
        {"two HEVC instances",
         {"--instance-num", "2", "--input", "a.bin,b.bin", "--codec", "12,12"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instanceCount, 2u);
             EXPECT_STREQ(c.instances[0].input, "a.bin");
             EXPECT_STREQ(c.instances[1].input, "b.bin");
             EXPECT_EQ(c.instances[0].codec, 12);
             EXPECT_EQ(c.instances[1].codec, 12);
         }},
        {"input before the count is not taken",
         {"--input", "a.bin", "--instance-num", "1"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instanceCount, 1u);
             EXPECT_STREQ(c.instances[0].input, "");
         }},
        {"a single codec item leaves instance 1 at 0",
         {"--instance-num", "2", "--codec", "12"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instances[0].codec, 12);
             EXPECT_EQ(c.instances[1].codec, 0);
         }},
        {"surplus items are ignored",
         {"--instance-num=1", "--bs-size", "4096,8192", "--sclw=640,1"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instances[0].bsSize, 4096);
             EXPECT_EQ(c.instances[1].bsSize, 0);
             EXPECT_EQ(c.instances[0].scaleWidth, 640);
         }},
        {"secondary AXI list read in base 16 when it starts with 0x",
         {"--instance-num", "2", "--secondary-axi", "0x3,5"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instances[0].secondaryAxi, 3u);
             EXPECT_EQ(c.instances[1].secondaryAxi, 5u);
         }},
        {"secondary AXI list in base 10 otherwise",
         {"--instance-num", "2", "--secondary-axi", "10,0x5"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instances[0].secondaryAxi, 10u);
             EXPECT_EQ(c.instances[1].secondaryAxi, 0u);
         }},
        {"flags become 0 or 1",
         {"--instance-num", "3", "--enable-wtl", "5,0,-1", "--pf", "0,7"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instances[0].enableWtl, 1);
             EXPECT_EQ(c.instances[1].enableWtl, 0);
             EXPECT_EQ(c.instances[2].enableWtl, 1);
             EXPECT_EQ(c.instances[1].pf, 1);
         }},
        {"first items of -n and --instance-num, abbreviations, -r, --minor",
         {"-n", "4,9", "--inst", "2,3", "--min", "1", "-r", "--core-num", "9", "--output",
          "x.yuv,y.yuv"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.n, 4);
             EXPECT_EQ(c.instanceCount, 2u);
             EXPECT_EQ(c.minor, 1);
             EXPECT_EQ(c.frameOutput, 1);
             EXPECT_STREQ(c.instances[1].output, "y.yuv");
         }},
        {"an unknown option ends the reading",
         {"--instance-num", "1", "--bogus", "--codec", "12"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.instanceCount, 1u);
             EXPECT_EQ(c.instances[0].codec, 0);
         }},
        {"a missing value ends the reading",
         {"--instance-num", "1", "-r", "--codec"},
         [](const RunConfig& c) {
             EXPECT_EQ(c.frameOutput, 1);
             EXPECT_EQ(c.instances[0].codec, 0);
         }},
    };
    // Each case must parse as Run before its checks are worth running.
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.args);
        ASSERT_EQ(p.result, ParseResult::Run);
        c.check(p.config);
    }
}

TEST(Options, HelpAndLimits) {
    // -h gives Help even before an unknown option, and --help comes ahead of later options.
    EXPECT_EQ(parse({"--instance-num", "1", "-h", "--bogus"}).result, ParseResult::Help);
    EXPECT_EQ(parse({"--help", "--instance-num", "1"}).result, ParseResult::Help);

    // 256 instances is the limit; 257 and -1 are refused.
    Parsed many = parse({"--instance-num", "257"});
    EXPECT_EQ(many.result, ParseResult::Refused);
    EXPECT_NE(many.error.find("at most 256 instances"), std::string::npos);
    EXPECT_EQ(parse({"--instance-num", "-1"}).result, ParseResult::Refused);
    EXPECT_EQ(parse({"--instance-num", "256"}).result, ParseResult::Run);

    // 255 bytes plus the NUL fill the 256-byte field exactly.
    std::string longest(255, 'p');
    Parsed fits = parse({"--instance-num", "1", "--input", longest});
    EXPECT_EQ(fits.result, ParseResult::Run);
    EXPECT_EQ(std::string(fits.config.instances[0].input), longest);
    // A 256-byte item is refused even in the second slot of an output list.
    Parsed tooLong = parse({"--instance-num", "2", "--output", "o," + longest + "p"});
    EXPECT_EQ(tooLong.result, ParseResult::Refused);
    EXPECT_NE(tooLong.error.find("output path longer than 255 bytes"), std::string::npos);
}

TEST(Options, RefusalsStillReadTheOutputOptions) {
    // --json and --prom-file after a refused value are known, so the refusal gives a document.
    const std::vector<std::vector<std::string>> refused = {
        {"--instance-num", "257", "--json", "--prom-file", "v.prom"},
        {"--min-fps", "nan", "--json", "--prom-file", "v.prom"},
        {"--min-fps=inf", "--json", "--prom-file", "v.prom"},
        {"--instance-num", "1", "--input", std::string(256, 'p'), "--json", "--prom-file", "v.prom"},
        {"--sweep", "4", "--instance-num", "2", "--json", "--prom-file", "v.prom"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Parsed p = parse(args);
        EXPECT_EQ(p.result, ParseResult::Refused);
        EXPECT_FALSE(p.error.empty());
        EXPECT_EQ(p.config.json, 1);
        EXPECT_STREQ(p.config.promFile, "v.prom");
        // A refused count is never stored above the array's size.
        EXPECT_LE(p.config.instanceCount, kMaxInstances);
    }
}

TEST(Options, Sweep) {
    struct Case {
        std::vector<std::string> args;
        std::vector<unsigned> counts; // empty: refused
    };
    // One number N means every count from 1 to N; a list must rise strictly and stay within 1 to
    // 256, with numeric items and at least one item.
    const Case cases[] = {
        {{"--sweep", "3"}, {1, 2, 3}},
        {{"--sweep=1,2,4,8"}, {1, 2, 4, 8}},
        {{"--sweep", "256"}, {}},  // filled below: every count to the limit
        {{"--sweep", "0"}, {}},
        {{"--sweep", "257"}, {}},
        {{"--sweep", "2,2"}, {}},
        {{"--sweep", "4,2"}, {}},
        {{"--sweep", "1,x"}, {}},
        {{"--sweep", ""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Parsed p = parse(c.args);
        // "256" expands to 256 counts, the last of them 256.
        if (c.args.back() == "256") {
            ASSERT_EQ(p.result, ParseResult::Run);
            EXPECT_EQ(p.config.sweepLength, kMaxInstances);
            EXPECT_EQ(p.config.sweepCounts[kMaxInstances - 1], kMaxInstances);
            continue;
        }
        if (c.counts.empty()) {
            EXPECT_EQ(p.result, ParseResult::Refused);
            EXPECT_NE(p.error.find("--sweep needs"), std::string::npos) << p.error;
            continue;
        }
        ASSERT_EQ(p.result, ParseResult::Run);
        EXPECT_EQ(std::vector<unsigned>(p.config.sweepCounts, p.config.sweepCounts + p.config.sweepLength), c.counts);
    }
    // The input and codec fill instance 0 on either side of --sweep.
    for (const auto& args : {std::vector<std::string>{"--input", "a.h264", "--codec", "12", "--sweep", "2"},
                             std::vector<std::string>{"--sweep", "2", "--input", "a.h264", "--codec", "12"}}) {
        Parsed p = parse(args);
        ASSERT_EQ(p.result, ParseResult::Run);
        EXPECT_STREQ(p.config.instances[0].input, "a.h264");
        EXPECT_EQ(p.config.instances[0].codec, 12);
        EXPECT_TRUE(p.ignored.empty());
    }
}

TEST(Options, IgnoredArgumentsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ignored;
    };
    // Stray words are kept as written; an option and its value are joined with a space,
    // "--coreIdx=1" too; after an unknown option every remaining argument is listed, but not the
    // unknown option itself.
    const Case cases[] = {
        {{"--instance-num", "1", "--input", "a.h264"}, {}},
        {{"stray", "--instance-num", "1", "other"}, {"stray", "other"}},
        {{"--core-num", "3", "--coreIdx=1"}, {"--core-num 3", "--coreIdx 1"}},
        {{"--input", "a.h264", "--instance-num", "1"}, {"--input a.h264"}},
        {{"--instance-num", "1", "x", "--bogus", "--codec", "12"}, {"x", "--codec", "12"}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.ignored, c.ignored) << c.args.front();
    }
}

} // namespace

