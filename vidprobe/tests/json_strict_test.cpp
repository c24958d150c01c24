// vidprobe --json and --strict end to end on an ffmpeg-made stream: the document against
// docs/schema/vidprobe.v1.schema.json, and the exit codes with failure injection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "json_check.h"
#include "run_command.h"

namespace {

using jsoncheck::jq;

const std::string kStream = std::string(VIDEO_STREAMS_DIR) + "/h264.h264";  // 30 frames
const std::string kHevc = std::string(VIDEO_STREAMS_DIR) + "/hevc.hevc";

// QUELVAN_SIM_FAIL is emptied first and may then be set again by env, since a later assignment
// wins, so no value inherited from the caller injects a failure; timeout bounds a hung run, and
// stderr is dropped so output holds only standard output.
testkit::CommandResult run(const std::string& env, const std::string& args) {
  return testkit::run_command("cd /tmp && env QUELVAN_SIM_FAIL= " + env + " timeout 120 " VIDPROBE_BIN " " + args +
                              " 2>/dev/null");
}

// Each case gives the exit status without and with --strict, and facts, the JSON's [status,
// [[index, decoder, frames]...], total frames]; e.g. --min-fps 1e12 cannot be met, so only
// --strict turns it into exit 1 and the status reads "critical".
TEST(VidprobeStrict, ExitCodesAndDocuments) {
  const std::string two = "--instance-num 2 --codec 0,0 --input " + kStream + "," + kStream;
  struct Case {
    std::string env, args;
    int plain, strict;
    std::string facts;
  };
  const Case cases[] = {
      {"", two, 0, 0, R"(["ok",[[0,true,30],[1,true,30]],60])"},
      {"", two + " --min-fps 1e12", 0, 1, R"(["critical",[[0,true,30],[1,true,30]],60])"},
      {"QUELVAN_SIM_FAIL=cuvidCreateDecoder@2", two, 0, 2, R"(["unknown",[[0,true,30],[1,false,0]],30])"},
      {"QUELVAN_SIM_GPUS=0", two, 1, 2, R"(["unknown",[],0])"},
      {"", "--instance-num 1 --codec 0 --input /nonexistent.h264", 0, 2, R"(["unknown",[],0])"},
      {"QUELVAN_SIM_FAIL=cuvidDecodePicture@1", "--instance-num 1 --codec 0 --input " + kStream, 0, 2,
       R"(["unknown",[[0,true,0]],0])"},
  };
  // Every case runs three times; the --json --strict run must give the --strict status, a document
  // that passes the schema, and the expected facts.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.env, c.args).status, c.plain) << c.env << " " << c.args;
    EXPECT_EQ(run(c.env, c.args + " --strict").status, c.strict) << c.env << " " << c.args;
    const testkit::CommandResult doc = run(c.env, c.args + " --json --strict");
    EXPECT_EQ(doc.status, c.strict) << c.env << " " << c.args;
    EXPECT_EQ(jsoncheck::schemaProblem("vidprobe.v1.schema.json", doc.output), "") << doc.output;
    EXPECT_EQ(jq("[.status, [.instances[] | [.index, .decoder, .frames]], .totals.frames]", doc.output), c.facts)
        << c.env << " " << c.args;
  }
  // A plain two-instance run must give a positive total rate and a positive rate for each
  // instance.
  const testkit::CommandResult doc = run("", two + " --json");
  EXPECT_EQ(jq("[(.totals.fps > 0), (.instances | all(.fps > 0))]", doc.output), "[true,true]");
}

// A scratch directory for metrics files, removed at the end.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char name[] = "/tmp/vidprobe-json-XXXXXX";
    // mkdtemp replaces the X's in name itself, so path copies the created name; on failure path is
    // /tmp.
    path = mkdtemp(name) ? name : "/tmp";
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string read(const std::string& file) const {
    std::ifstream in(path + "/" + file);
    // The whole file as a string; a file that cannot be opened reads as empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// The "name{labels}" of every sample in a metrics text.
std::set<std::string> series(const std::string& text) {
  std::set<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') out.insert(line.substr(0, line.rfind(' ')));
  return out;
}

TEST(VidprobeStrict, RefusalsGiveOneDocumentAndTheirStatus) {
  ScratchDir dir;
  const std::string prom = " --prom-file " + dir.path + "/v.prom";
  const std::pair<std::string, std::string> cases[] = {
      {"--instance-num 257", "at most 256 instances"},
      {"--min-fps nan", "--min-fps needs"},
      {"--instance-num 1 --input " + std::string(300, 'p'), "input path longer than 255 bytes"},
      {"--sweep 2,1 --input " + kStream, "--sweep needs"},
  };
  for (const auto& [args, reason] : cases) {
    // Removing the file first stops one left by an earlier case from passing the check below.
    std::filesystem::remove(dir.path + "/v.prom");
    const testkit::CommandResult doc = run("", args + " --json --strict" + prom);
    EXPECT_EQ(doc.status, 1) << args;
    EXPECT_EQ(jsoncheck::schemaProblem("vidprobe.v1.schema.json", doc.output), "") << doc.output;
    // Every refusal yields exit 1, status "unknown", a null gpu and an error holding the expected
    // reason.
    EXPECT_EQ(jq("[.status, .gpu, (.error | contains(\"" + reason + "\"))]", doc.output), R"(["unknown",null,true])")
        << doc.output;
    // Even a refused run writes the metrics file with its status series.
    EXPECT_NE(dir.read("v.prom").find("quelvan_vidprobe_status{"), std::string::npos) << args;
  }
  // A failed driver call writes the unknown status too, without --json or --strict.
  EXPECT_EQ(run("QUELVAN_SIM_FAIL=cuInit", "--instance-num 1 --codec 0 --input " + kStream + prom).status, 1);
  EXPECT_NE(dir.read("v.prom").find("quelvan_vidprobe_status{codec=\"0\",instances=\"1\"} 3\n"), std::string::npos)
      << dir.read("v.prom");
}

TEST(VidprobeSweep, FindsTheKneeWhereTheDecoderIsFull) {
  // Two engines of 50 fps: the total rises to 100 fps at two instances and stays there.
  ScratchDir dir;
  // cd into the scratch directory makes --prom-file sweep.prom and the stderr file "text" land
  // there.
  const testkit::CommandResult doc = testkit::run_command(
      "cd " + dir.path + " && env QUELVAN_SIM_FAIL= QUELVAN_SIM_DECODE_CAPACITY=2:50 timeout 120 " VIDPROBE_BIN
      " --sweep 1,2,3,4 --input " + kStream + " --codec 0 --json --strict --prom-file sweep.prom 2>text");
  ASSERT_EQ(doc.status, 0) << dir.read("text");
  EXPECT_EQ(jsoncheck::schemaProblem("vidprobe.v1.schema.json", doc.output), "") << doc.output;
  // Four counts of 30 frames each, and a knee at 2, the count where the simulated total rate stops
  // rising.
  EXPECT_EQ(jq("[.status, .gpu, .pci_bus_id, [.sweep.points[] | [.instances, .frames]], .sweep.knee]", doc.output),
            R"(["ok",0,"0000:01:00.0",[[1,30],[2,60],[3,90],[4,120]],2])")
      << doc.output;
  const std::string text = dir.read("text");
  for (unsigned count = 1; count <= 4; ++count)
    EXPECT_NE(text.find("\ninstances: " + std::to_string(count) + "    total_frames: " + std::to_string(30 * count)),
              std::string::npos)
        << text;
  EXPECT_NE(text.find("\nknee: 2 instances, "), std::string::npos) << text;

  const std::string sweepMetrics = dir.read("sweep.prom");
  const std::set<std::string> sweepSeries = series(sweepMetrics);
  // The knee series carries the sweep list as a label, so exactly one knee sample is expected.
  EXPECT_EQ(sweepSeries.count(R"(quelvan_vidprobe_sweep_knee_instances{gpu="0",pci_bus_id="0000:01:00.0",codec="0",sweep="1,2,3,4"})"), 1u)
      << sweepMetrics;
  EXPECT_NE(sweepMetrics.find(R"(quelvan_vidprobe_sweep_frames_per_second{gpu="0",pci_bus_id="0000:01:00.0",codec="0",instances="4"})"),
            std::string::npos);

  // Runs of other kinds, written beside it, share no series with it or with each other.
  ASSERT_EQ(run("", "--instance-num 2 --codec 0,0 --input " + kStream + "," + kStream + " --prom-file " + dir.path +
                        "/two.prom").status, 0);
  ASSERT_EQ(run("", "--instance-num 2 --codec 0,12 --input " + kStream + "," + kHevc + " --prom-file " + dir.path +
                        "/mixed.prom").status, 0);
  const std::set<std::string> two = series(dir.read("two.prom")), mixed = series(dir.read("mixed.prom"));
  // No series name with its labels from the two ordinary runs may appear in the sweep's metrics.
  for (const auto* other : {&two, &mixed})
    for (const std::string& s : *other) EXPECT_EQ(sweepSeries.count(s), 0u) << s;
  // The same-codec run and the mixed-codec run must not share a series either.
  for (const std::string& s : two) EXPECT_EQ(mixed.count(s), 0u) << s;
  // Per-instance rates carry an instance label next to the run's count.
  EXPECT_EQ(two.count(R"(quelvan_vidprobe_instance_frames_per_second{gpu="0",pci_bus_id="0000:01:00.0",codec="0",instances="2",instance="1"})"), 1u)
      << dir.read("two.prom");
}

}  // namespace

