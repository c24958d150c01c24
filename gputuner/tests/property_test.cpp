// Random fake hosts (fixed seed) read by the real pciutils: for every host the trace text and the
// JSON findings agree device by device, --check follows the link rule worked out here from the
// host's own records, and every document validates against its schema.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "json_check.h"
#include "tuner_host.h"

namespace {

using namespace tunertest;
using fakehost::Role;
using Key = std::pair<std::string, std::string>;  // device ("" host-wide), check

// What the trace says, as (device, check): the same names the JSON findings use, links as "link"
// whether lspci's downgrade is a fault or the device's own limit.
std::set<Key> traceKeys(const std::string& text) {
    static const std::pair<const char*, const char*> kLines[] = {
        {" ACS]: ON", "acs"},
        {" MaxPayloadSize Capabilities]:", "mps_supported"},
        {" ExtTag Control]:", "ext_tag"},
        {" MaxPayloadSize Control]:", "mps"},
        {" RlxdOrd Control]:", "relaxed_ordering"},
        {" NoSnoop Control]:", "no_snoop"},
        {" Completion Timeout Disable]: Disable", "completion_timeout_disable"},
        {"]: GPU OFFLINE.", "gpu"},
    };
    std::set<Key> keys;
    std::string plain = text;
    for (const std::string colour : {"\033[31mERROR: ", "\033[0m"})
        for (size_t at; (at = plain.find(colour)) != std::string::npos;) plain.erase(at, colour.size());
    std::istringstream in(plain);
    for (std::string line; std::getline(in, line);) {
        if (line == "[IOMMU State]: ON") keys.insert({"", "iommu"});
        const size_t open = line.find('[');
        if (open == std::string::npos || line.size() < open + 13) continue;
        const std::string device = line.substr(open + 1, 12);
        const std::string rest = line.substr(open + 13);
        if (rest.rfind("] ", 0) == 0 && rest.find("downgraded") != std::string::npos) keys.insert({device, "link"});
        for (const auto& [text, check] : kLines)
            if (rest.rfind(text, 0) == 0) keys.insert({device, check});
    }
    return keys;
}

std::set<Key> jsonKeys(const nlohmann::json& doc, const std::string& severity = "") {
    std::set<Key> keys;
    for (const auto& f : doc["findings"]) {
        if (!severity.empty() && f["severity"] != severity) continue;
        const std::string check = f["check"];
        keys.insert({f["device"].is_null() ? "" : f["device"].get<std::string>(), check == "link_limited" ? "link" : check});
    }
    return keys;
}

// The link rule and the check's other critical findings, from the records the host was made of.
struct Oracle {
    std::set<Key> critical;  // links and ACS
    bool anyGpu = false;
    int offline = 0;
};

Oracle oracle(const std::vector<Device>& host) {
    std::map<std::string, const Device*> byId;
    for (const auto& d : host) byId[d.busId] = &d;
    std::set<std::string> onPaths;
    Oracle o;
    for (const auto& d : host) {
        if (d.role != Role::Endpoint) continue;
        o.anyGpu = true;
        if (d.offline) {
            ++o.offline;
            o.critical.insert({d.busId, "gpu"});
            continue;
        }
        for (const Device* up = &d; up; up = up->parent.empty() ? nullptr : byId[up->parent]) onPaths.insert(up->busId);
    }
    for (const auto& id : onPaths) {
        const Device& d = *byId[id];
        if (d.role == Role::DownstreamPort && d.acs && d.acsCap && d.acsCtl) o.critical.insert({id, "acs"});
        if ((d.role != Role::Endpoint && d.role != Role::UpstreamPort) || d.parent.empty()) continue;
        const Device& p = *byId[d.parent];
        const int speed = std::min(d.linkSpeedCap, p.linkSpeedCap), width = std::min(d.linkWidthCap, p.linkWidthCap);
        if (d.linkSpeed == 0 || d.linkWidth == 0 || d.linkSpeed < speed || d.linkWidth < width)
            o.critical.insert({id, "link"});
    }
    return o;
}

TEST_F(TunerHost, RandomHostsAgreeAcrossOutputs) {
    std::mt19937 rng(20261213);
    for (int n = 0; n < 16; ++n) {
        const std::vector<Device> host = fakehost::randomHost(rng);
        write(host);
        const std::string traceFile = dir + "/trace.txt";
        const Result trace = inHost("exec " GPUTUNER_PATH " --trace --json 2>" + traceFile);
        std::ifstream in(traceFile);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::string where = "host " + std::to_string(n) + ":\n" + text;
        ASSERT_EQ(trace.status, 0) << where;
        EXPECT_EQ(jsoncheck::schemaProblem("gputuner.v1.schema.json", trace.out), "") << where << trace.out;
        const nlohmann::json doc = nlohmann::json::parse(trace.out);
        EXPECT_EQ(traceKeys(text), jsonKeys(doc)) << where << trace.out;

        const Result check = run("--check --json");
        EXPECT_EQ(jsoncheck::schemaProblem("gputuner.v1.schema.json", check.out), "") << where << check.out;
        const nlohmann::json verdict = nlohmann::json::parse(check.out);
        const Oracle o = oracle(host);
        const bool live = verdict["gpu_count"] > 0;
        EXPECT_EQ(jsonKeys(verdict, "critical"), o.critical) << where << check.out;
        const int expectedExit = !live && o.offline == 0 ? 2 : o.critical.empty() ? 0 : 1;
        EXPECT_EQ(check.status, expectedExit) << where << check.out;
    }
}

}  // namespace
