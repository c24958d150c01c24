// The built program end to end on streams made by the ffmpeg program, through the emulated GPU
// platform and its decoder library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "run_command.h"

namespace {

// Directory holding the test streams, each with its reference decode beside it under the stream's
// name plus ".rgb"; VIDEO_STREAMS_DIR must be defined when compiling.
const std::string kStreams = VIDEO_STREAMS_DIR;

// One input of a run: its file name inside kStreams, the number passed to --codec, and the frames
// a full decode must yield, which the tests sum into the expected total_frames and use to size
// each frame file.
struct Stream {
    const char* file;
    int codec;
    long frames;
};
const Stream kH264{"h264.h264", 0, 30};
const Stream kHevc{"hevc.hevc", 12, 30};
const Stream kVp9{"vp9.ivf", 13, 20};

using Result = testkit::CommandResult;  // standard output and error together

// Whole file as bytes; a missing or unreadable path gives an empty string, so a size of 0 holds
// both for an empty file and for one never written.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RunTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with a unique suffix, so each test gets a fresh directory and
    // the frame files of one test never reach another; a failed ASSERT here stops the test.
    void SetUp() override {
        char tmpl[] = "/tmp/vidprobe_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Runs vidprobe in the test's directory; env is prepended as VAR=value words.
    Result run(const std::string& args, const std::string& env = "") {
        // Running in dir puts the relative frame files test_N.rgb there; timeout ends a hung run
        // after 120 s, and 2>&1 merges standard error into the captured output.
        std::string cmd = "cd " + dir + " && " + env + " timeout 120 " + VIDPROBE_BIN + " " +
                          args + " 2>&1";
        return testkit::run_command(cmd);
    }

    // Example: {kH264, kHevc} gives "--instance-num 2 --input D/h264.h264,D/hevc.hevc --codec
    // 0,12", where D is kStreams and the two lists stay in the same order.
    static std::string streamArgs(const std::vector<Stream>& streams) {
        std::string inputs, codecs;
        for (const Stream& s : streams) {
            if (!inputs.empty()) {
                inputs += ',';
                codecs += ',';
            }
            inputs += kStreams + "/" + s.file;
            codecs += std::to_string(s.codec);
        }
        return "--instance-num " + std::to_string(streams.size()) + " --input " + inputs +
               " --codec " + codecs;
    }

    // Reads the number after the first "total_frames: " (14 characters) with atol, or gives -1
    // when the line is missing; e.g. "total_frames: 60" gives 60.
    static long totalFrames(const std::string& output) {
        size_t at = output.find("total_frames: ");
        return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 14);
    }

    std::string dir;
};

// Runs of one, two and four instances expect totals of 30, 60 and 110 frames; the four-instance
// run decodes h264.h264 twice.
TEST_F(RunTest, InstancesDecodeEveryFrameAndWriteFfmpegsPixels) {
    const std::vector<std::vector<Stream>> runs = {
        {kH264},
        {kH264, kHevc},
        {kH264, kHevc, kVp9, kH264},
    };
    for (const std::vector<Stream>& streams : runs) {
        SCOPED_TRACE(std::to_string(streams.size()) + " instances");
        Result r = run(streamArgs(streams) + " -r");
        ASSERT_EQ(r.status, 0) << r.output;
        long expected = 0;
        for (const Stream& s : streams) expected += s.frames;
        EXPECT_EQ(totalFrames(r.output), expected) << r.output;
        EXPECT_NE(r.output.find("GPU in use: "), std::string::npos);
        EXPECT_NE(r.output.find("Total fps: "), std::string::npos);
        EXPECT_NE(r.output.find("finished decode, destory context.\n"), std::string::npos);
        for (size_t k = 0; k < streams.size(); ++k) {
            // With -r each instance k writes test_k.rgb, which must hold frames × 160 × 120 × 3
            // bytes (30 frames give 1,728,000) and then match the reference byte for byte.
            std::string frames = readFile(dir + "/test_" + std::to_string(k) + ".rgb");
            EXPECT_EQ(frames.size(), size_t(streams[k].frames) * 160 * 120 * 3) << k;
            EXPECT_TRUE(frames == readFile(kStreams + "/" + streams[k].file + ".rgb"))
                << "instance " << k << " differs from ffmpeg's RGB24 decode";
        }
    }
}

// Without -r both streams still decode (20 + 30 = 50), but no test_0.rgb may exist; stat returning
// nonzero means the file is absent.
TEST_F(RunTest, WithoutFrameOutputNothingIsWritten) {
    Result r = run(streamArgs({kVp9, kHevc}));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(totalFrames(r.output), 50) << r.output;
    struct stat st;
    EXPECT_NE(stat((dir + "/test_0.rgb").c_str(), &st), 0);
}

TEST_F(RunTest, FailedFirstCreationLeavesTheSecondRunning) {
    // QUELVAN_SIM_FAIL names the emulated call to fail; only one failure message may appear,
    // instance 1 must still decode its 30 frames to the reference bytes, and instance 0 must leave
    // no frame data.
    Result r = run(streamArgs({kH264, kHevc}) + " -r", "QUELVAN_SIM_FAIL=cuvidCreateDecoder@1");
    ASSERT_EQ(r.status, 0) << r.output;
    size_t first = r.output.find("Failed to cuvidCreateDecoder ret: ");
    ASSERT_NE(first, std::string::npos) << r.output;
    // Searching again from first + 1 would find any second failure message.
    EXPECT_EQ(r.output.find("Failed to cuvidCreateDecoder", first + 1), std::string::npos);
    EXPECT_EQ(totalFrames(r.output), 30) << r.output;
    EXPECT_TRUE(readFile(dir + "/test_1.rgb") == readFile(kStreams + "/hevc.hevc.rgb"));
    EXPECT_EQ(readFile(dir + "/test_0.rgb").size(), 0u);
}

TEST_F(RunTest, BackPressureIsRetriedUntilEveryPacketIsTaken) {
    // A one-byte queue takes one 256 KiB packet at a time; the others are refused with 600.
    Result r = run("--instance-num 1 --input " + kStreams + "/big.h264 --bs-size 1");
    ASSERT_EQ(r.status, 0) << r.output;
    // Twelve frames from big.h264 show that refused packets were submitted again instead of
    // dropped.
    EXPECT_EQ(totalFrames(r.output), 12) << r.output;
}

TEST_F(RunTest, DamagedStreamsEndTheRun) {
    // The frame counts of these entries are unused; each damaged or unreadable input, garbage.bin
    // under two codec numbers, must still exit 0 and print the closing line.
    const Stream damaged[] = {
        {"truncated.h264", 0, 0}, {"corrupt.h264", 0, 0}, {"garbage.bin", 12, 0},
        {"garbage.bin", 13, 0},   {"truncated.ivf", 13, 0},
    };
    for (const Stream& s : damaged) {
        SCOPED_TRACE(s.file);
        Result r = run(streamArgs({s}));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("finished decode, destory context.\n"), std::string::npos)
            << r.output;
    }
}

// Each case gives arguments, environment, expected exit status and a piece of the output; a
// missing input and an --input before --instance-num both end with the missing-file message and
// status 0, while too many instances or a failed driver call exit 1.
TEST_F(RunTest, EarlyEndsAndRefusals) {
    struct Case {
        const char* name;
        std::string args;
        std::string env;
        int status;
        std::string expected; // a piece of the output
    };
    const std::string h264 = kStreams + "/h264.h264";
    const Case cases[] = {
        {"missing input", "--instance-num 1 --input " + dir + "/none.h264", "", 0,
         "decode file does not exists.\n"},
        {"input given before the count", "--input " + h264 + " --instance-num 1", "", 0,
         "decode file does not exists.\n"},
        {"no instances", "--instance-num 0", "", 0,
         "GPU in use: Quelvan emulated GPU 0\nfinished decode, destory context.\n"},
        {"too many instances", "--instance-num 300", "", 1, "at most 256 instances"},
        {"failed driver call", "--instance-num 1 --input " + h264, "QUELVAN_SIM_FAIL=cuInit", 1,
         "checkCudaErrors() Driver API error = "},
        {"failed frame copy", "-r --instance-num 1 --input " + h264,
         "QUELVAN_SIM_FAIL=cuMemcpyDtoH_v2@3", 1, "checkCudaErrors() Driver API error = "},
        {"help", "-h --bogus", "", 0,
         "------------------------------------------------------------------------------\n"
         "vidprobe(API v5.5.72)\n\tSample program decoder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    }
    // Zero instances print no total_frames line, and a failed cuInit reports the source file and
    // line of the failing check.
    EXPECT_EQ(run("--instance-num 0").output.find("total_frames"), std::string::npos);
    std::string failed = run("--instance-num 1 --input " + h264, "QUELVAN_SIM_FAIL=cuInit").output;
    EXPECT_NE(failed.find("from file <"), std::string::npos) << failed;
    EXPECT_NE(failed.find("main.cpp>, line "), std::string::npos) << failed;
}

TEST_F(RunTest, UnwritableFrameFileIsRefusedBeforeDecoding) {
    // A directory at the frame file's path makes opening it for writing fail; status 1 with no GPU
    // line shows the check happens before any GPU is used.
    ASSERT_EQ(mkdir((dir + "/test_0.rgb").c_str(), 0755), 0);
    Result r = run("-r --instance-num 1 --input " + kStreams + "/h264.h264");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cannot open frame file test_0.rgb"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("GPU in use"), std::string::npos) << r.output;
}

TEST_F(RunTest, EveryFailedCallOrUnusableInputFailsItsInstance) {
    struct Case {
        const char* name;
        std::string setup; // shell words run in the test directory first
        std::string env;
        std::string args;
        std::string message; // a piece of what standard error says
    };
    const std::string h264 = "--instance-num 1 --codec 0 --input " + kStreams + "/h264.h264";
    // The /dev/zero cases pass only if the run gives up with error 300 instead of reading until
    // timeout stops it; the /dev/full link makes every frame write fail with ENOSPC.
    const Case cases[] = {
        {"packet refused at once", "", "QUELVAN_SIM_FAIL=cuvidDecodePicture@1", h264,
         "vidprobe: instance 0: cuvidDecodePicture failed: 999 \"CUDA_ERROR_UNKNOWN\""},
        {"end of stream refused", "", "QUELVAN_SIM_FAIL=cuvidDecodePicture@2", h264,
         "vidprobe: instance 0: cuvidDecodePicture failed: 999"},
        {"status unreadable", "", "QUELVAN_SIM_FAIL=cuvidGetDecodeStatus@3", h264,
         "vidprobe: instance 0: cuvidGetDecodeStatus failed: 999"},
        {"frame map fails", "", "QUELVAN_SIM_FAIL=cuvidMapVideoFrame@3", h264,
         "vidprobe: instance 0: cuvidMapVideoFrame failed: 999"},
        {"frames beyond the GPU's memory", "", "QUELVAN_SIM_MEM_MB=1",
         "--instance-num 1 --codec 0 --input " + kStreams + "/hd.h264",
         "vidprobe: instance 0: cuvidMapVideoFrame failed: 2 \"CUDA_ERROR_OUT_OF_MEMORY\""},
        {"destroy fails", "", "QUELVAN_SIM_FAIL=cuvidDestroyDecoder@1", h264,
         "vidprobe: instance 0: cuvidDestroyDecoder failed: 999"},
        {"empty file", ": > empty.h264", "", "--instance-num 1 --codec 0 --input empty.h264",
         "vidprobe: instance 0: no frame decoded from empty.h264"},
        {"directory", "mkdir dir.h264", "", "--instance-num 1 --codec 0 --input dir.h264",
         "vidprobe: instance 0: cannot read dir.h264: Is a directory"},
        {"random bytes", "", "", "--instance-num 1 --codec 0 --input " + kStreams + "/garbage.bin",
         "vidprobe: instance 0: no frame decoded from"},
        {"wrong codec", "", "", "--instance-num 1 --codec 12 --input " + kStreams + "/h264.h264",
         "vidprobe: instance 0: no frame decoded from"},
        {"endless input without start codes", "", "", "--instance-num 1 --codec 0 --input /dev/zero",
         "vidprobe: instance 0: cuvidDecodePicture failed: 300 \"CUDA_ERROR_INVALID_SOURCE\" (the stream cannot"},
        {"endless input without a container", "", "", "--instance-num 1 --codec 13 --input /dev/zero",
         "vidprobe: instance 0: cuvidDecodePicture failed: 300"},
        {"frame file on a full disk", "ln -s /dev/full test_0.rgb", "", "-r " + h264,
         "vidprobe: instance 0: cannot write frame file test_0.rgb: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Leftovers of the previous case go first, since mkdir dir.h264 fails on an existing
        // directory and a stale test_0.rgb or link would change the next case.
        for (const char* leftover : {"empty.h264", "dir.h264", "test_0.rgb"})
            std::filesystem::remove(dir + "/" + leftover, ignored);
        if (!c.setup.empty()) {
            ASSERT_EQ(testkit::run_command("cd " + dir + " && " + c.setup).status, 0);
        }
        Result plain = run(c.args, c.env);
        EXPECT_EQ(plain.status, 0) << plain.output; // without --strict the run still ends as before
        EXPECT_NE(plain.output.find(c.message), std::string::npos) << plain.output;
        EXPECT_NE(plain.output.find("finished decode, destory context.\n"), std::string::npos) << plain.output;
        // The same case with --strict must turn the instance failure into exit status 2.
        Result strict = run(c.args + " --strict", c.env);
        EXPECT_EQ(strict.status, 2) << strict.output;
    }
    // Damage that still leaves frames is shown, and is no failure.
    Result damaged = run("--instance-num 1 --codec 0 --input " + kStreams + "/corrupt.h264 --strict");
    EXPECT_EQ(damaged.status, 0) << damaged.output;
    EXPECT_NE(damaged.output.find("damaged packets in " + kStreams + "/corrupt.h264"), std::string::npos)
        << damaged.output;
}

TEST_F(RunTest, InterruptStopsWithWholeFramesAndNothingElseLeft) {
    // One 20 fps engine: a two-instance run lasts about three seconds, and the signal lands at a
    // varying moment inside it (fixed seed, so a failure can be replayed).
    std::mt19937 random(2026);
    // 200 to 1500 ms lands the signal after the run has started and well inside its roughly three
    // seconds.
    std::uniform_int_distribution<int> moment(200, 1500);
    const std::pair<const char*, int> signals[] = {{"INT", 2}, {"TERM", 15}};
    for (auto [name, number] : signals) {
        const int ms = moment(random);
        SCOPED_TRACE(std::string(name) + " after " + std::to_string(ms) + " ms");
        // VIDPROBE_BIN is joined by literal concatenation here, so it must expand to a string
        // literal; the shell starts the run in the background, signals it through $!, and echo
        // prints the status wait returns, expected as 128 plus the signal number (130 for INT, 143
        // for TERM).
        const std::string cmd =
            "cd " + dir + " && QUELVAN_SIM_DECODE_CAPACITY=1:20 " VIDPROBE_BIN " -r " +
            streamArgs({kH264, kHevc}) + " --json --prom-file v.prom >doc.json 2>err.txt & " +
            "sleep " + std::to_string(ms / 1000.0) + "; kill -" + name + " $!; wait $!; echo $?";
        Result r = testkit::run_command(cmd);
        EXPECT_EQ(std::atoi(r.output.c_str()), 128 + number) << readFile(dir + "/err.txt");
        std::vector<std::string> left;
        // Each frame file must hold whole frames of 57,600 bytes, and the directory must hold
        // exactly these five files, so nothing temporary may survive the signal.
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string file = entry.path().filename();
            left.push_back(file);
            if (file.rfind("test_", 0) == 0) {
                EXPECT_EQ(entry.file_size() % (160 * 120 * 3), 0u) << file << " ends in a partial frame";
            }
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"doc.json", "err.txt", "test_0.rgb", "test_1.rgb", "v.prom"}));
        EXPECT_NE(readFile(dir + "/doc.json").find("\"error\": \"interrupted by SIG" + std::string(name) + "\""),
                  std::string::npos)
            << readFile(dir + "/doc.json");
        // The .prom file must still be written, with status 3 labelled by the codec list "0,12"
        // and the instance count.
        EXPECT_NE(readFile(dir + "/v.prom").find("quelvan_vidprobe_status{codec=\"0,12\",instances=\"2\"} 3"),
                  std::string::npos);
    }
}

TEST_F(RunTest, HelpIgnoredArgumentsAndStandardOutput) {
    // Help wins over the other arguments: no GPU is used, the listed options appear at line
    // starts, and the named options must not be mentioned at all.
    Result help = run("--help --instance-num 1 --input x");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.find("GPU in use"), std::string::npos) << help.output;
    for (const char* line : {"\n-r  ", "\n-n  ", "\n--sweep N|LIST ", "\n-h, --help "})
        EXPECT_NE(help.output.find(line), std::string::npos) << line;
    for (const char* unused : {"--output", "--bsmode", "--enable-wtl", "--secondary-axi", "--disable-reorder"})
        EXPECT_EQ(help.output.find(unused), std::string::npos) << unused;

    // Unknown words are reported and skipped without changing the run; --core-num is reported
    // together with its value.
    Result stray = run("stray --instance-num 1 --input " + kStreams + "/h264.h264 --core-num 2");
    EXPECT_EQ(stray.status, 0) << stray.output;
    EXPECT_NE(stray.output.find("vidprobe: ignoring argument 'stray'\n"), std::string::npos) << stray.output;
    EXPECT_NE(stray.output.find("vidprobe: ignoring argument '--core-num 2'\n"), std::string::npos);
    EXPECT_EQ(totalFrames(stray.output), 30);

    for (const std::string json : {"", " --json"}) {
        // 2>&1 comes first, so standard error goes to the captured pipe and only standard output
        // goes to /dev/full; the write error must then be reported and exit 2, in text and in
        // --json mode.
        Result full = testkit::run_command("cd " + dir + " && " VIDPROBE_BIN " --instance-num 1 --input " + kStreams +
                                           "/h264.h264" + json + " 2>&1 >/dev/full");
        EXPECT_EQ(full.status, 2) << json;
        EXPECT_NE(full.output.find("vidprobe: write error on standard output: No space left on device"),
                  std::string::npos)
            << full.output;
    }
}

TEST_F(RunTest, ALongRunShowsProgressOnATerminalOnly) {
    // script(1) gives the run a terminal; the document still goes to its own file, whole. At 12
    // frames per second the 30 frames take long enough for the progress line.
    const std::string args = "--instance-num 1 --input " + kStreams + "/h264.h264";
    // script -qec runs the command quietly under a pseudo-terminal, returns its exit status and
    // sends the typescript to /dev/null, so the captured output is what the terminal showed.
    Result tty = testkit::run_command("cd " + dir + " && QUELVAN_SIM_DECODE_CAPACITY=1:12 script -qec '" VIDPROBE_BIN
                                      " " + args + " --json > doc.json' /dev/null");
    EXPECT_EQ(tty.status, 0) << tty.output;
    EXPECT_NE(tty.output.find(" frames decoded by 1 instance "), std::string::npos) << tty.output;
    // The document must begin with "{\n" and carry no progress text, even though progress went to
    // the terminal.
    const std::string doc = readFile(dir + "/doc.json");
    EXPECT_EQ(doc.find("frames decoded"), std::string::npos);
    EXPECT_EQ(doc.rfind("{\n", 0), 0u) << doc;
    // Piped output is no terminal, so the same slow run must show no progress line.
    Result piped = run(args, "QUELVAN_SIM_DECODE_CAPACITY=1:12");
    EXPECT_EQ(piped.output.find("frames decoded"), std::string::npos) << piped.output;
}

} // namespace

