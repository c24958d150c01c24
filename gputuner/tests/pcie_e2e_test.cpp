// gputuner --matrix and --errors end to end over fake PCI hosts read by the real pciutils: the
// connection type of every shape of host, the ACS mark, the demo host's whole matrix, and the
// AER counters through --check, --errors, the JSON document and the metrics file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json_check.h"
#include "tuner_host.h"

namespace {

using namespace tunertest;
using fakehost::Role;
using jsoncheck::jq;
using jsoncheck::schemaProblem;

// A missing file yields "", so a missing golden file fails the comparison instead of stopping the
// test.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cells of the matrix rows, "GPU0" rows only: {"X", "PIX*"}, ...
std::vector<std::vector<std::string>> cells(const std::string& text, size_t n) {
    // The first word of each "GPU" row is its label and is skipped. The next n words are the
    // cells, and any later columns are ignored. The header and legend lines do not start with
    // "GPU" and are skipped.
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("GPU", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        words >> word;
        rows.emplace_back();
        for (size_t i = 0; i < n && words >> word; ++i) rows.back().push_back(word);
    }
    return rows;
}

Device tunedGpu(const std::string& busId, const std::string& parent, const std::string& numa = "0") {
    // NUMA node "0" by default, so two GPUs differ in node only when a case asks for it.
    Device g = fakehost::gpu(busId, parent, 0x0001);
    g.numaNode = numa;
    return g;
}

Device down(const std::string& busId, const std::string& parent, uint8_t acsCtl = 0) {
    // A downstream switch port with an ACS capability. acsCtl is the control value written for it,
    // 0 by default.
    Device d = fakehost::switchPort(busId, parent, Role::DownstreamPort);
    d.acs = true;
    d.acsCtl = acsCtl;
    return d;
}

// One switch on one root port with a GPU below each of the downstream ports.
std::vector<Device> oneSwitch(std::vector<uint8_t> acs) {
    std::vector<Device> h{fakehost::rootPort("0000:3a:00.0"),
                          fakehost::switchPort("0000:3b:00.0", "0000:3a:00.0", Role::UpstreamPort)};
    // Port i is 3c:0i.0 with GPU 4i:00.0 below it, so the single digit allows at most ten ports.
    // The order is root, upstream, then each port followed by its GPU, so h[3] is GPU 40:00.0.
    for (size_t i = 0; i < acs.size(); ++i) {
        const std::string port = "0000:3c:0" + std::to_string(i) + ".0";
        h.push_back(down(port, "0000:3b:00.0", acs[i]));
        h.push_back(tunedGpu("0000:4" + std::to_string(i) + ":00.0", port));
    }
    return h;
}

// GPU 0 and 1 below a second switch under downstream port 3c:00.0, GPU 2 below 3c:08.0.
std::vector<Device> twoLevels() {
    // GPUs 40 and 41 meet at the inner switch (PIX). GPU 42 meets both of them only at the outer
    // switch (PXB).
    return {fakehost::rootPort("0000:3a:00.0"),
            fakehost::switchPort("0000:3b:00.0", "0000:3a:00.0", Role::UpstreamPort),
            down("0000:3c:00.0", "0000:3b:00.0"),
            down("0000:3c:08.0", "0000:3b:00.0"),
            fakehost::switchPort("0000:3d:00.0", "0000:3c:00.0", Role::UpstreamPort),
            down("0000:3e:00.0", "0000:3d:00.0"),
            down("0000:3e:08.0", "0000:3d:00.0"),
            tunedGpu("0000:40:00.0", "0000:3e:00.0"),
            tunedGpu("0000:41:00.0", "0000:3e:08.0"),
            tunedGpu("0000:42:00.0", "0000:3c:08.0")};
}

TEST_F(TunerHost, MatrixConnectionTypes) {
    struct Case {
        const char* name;
        std::vector<Device> host;
        std::vector<std::vector<std::string>> matrix;
    };
    // The cases show the types. Root ports on the same bus 3a (3a:00.0 and 3a:02.0) give PHB.
    // Buses 3a and 5d give NODE while their NUMA node is the same, and SYS when the node differs.
    const Case cases[] = {
        {"one switch", oneSwitch({0, 0}), {{"X", "PIX"}, {"PIX", "X"}}},
        {"two switch levels", twoLevels(), {{"X", "PIX", "PXB"}, {"PIX", "X", "PXB"}, {"PXB", "PXB", "X"}}},
        {"two root ports, one host bridge",
         {fakehost::rootPort("0000:3a:00.0"), fakehost::rootPort("0000:3a:02.0"),
          tunedGpu("0000:3b:00.0", "0000:3a:00.0"), tunedGpu("0000:3c:00.0", "0000:3a:02.0")},
         {{"X", "PHB"}, {"PHB", "X"}}},
        {"two host bridges, one NUMA node",
         {fakehost::rootPort("0000:3a:00.0"), fakehost::rootPort("0000:5d:00.0"),
          tunedGpu("0000:3b:00.0", "0000:3a:00.0"), tunedGpu("0000:5e:00.0", "0000:5d:00.0")},
         {{"X", "NODE"}, {"NODE", "X"}}},
        {"two NUMA nodes",
         {fakehost::rootPort("0000:3a:00.0"), fakehost::rootPort("0000:5d:00.0", "1"),
          tunedGpu("0000:3b:00.0", "0000:3a:00.0"), tunedGpu("0000:5e:00.0", "0000:5d:00.0", "1")},
         {{"X", "SYS"}, {"SYS", "X"}}},
        // Redirect on GPU 0's downstream port: the pairs through it are marked, the other not.
        {"ACS redirect on one downstream port", oneSwitch({0x1d, 0x01, 0x00}),
         {{"X", "PIX*", "PIX*"}, {"PIX*", "X", "PIX"}, {"PIX*", "PIX", "X"}}},
    };
    for (const Case& c : cases) {
        write(c.host);
        const Result r = run("--matrix");
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(cells(r.out, c.matrix.size()), c.matrix) << c.name << "\n" << r.out;
        // The legend's --disable-acs hint must appear exactly when a '*' appears anywhere in the
        // output.
        EXPECT_EQ(r.out.find("--disable-acs") != std::string::npos, r.out.find('*') != std::string::npos)
            << c.name << ": the legend explains the mark exactly when it is shown";
    }
}

TEST_F(TunerHost, MatrixOfTheDemoHost) {
    write(fakehost::demoHost());
    const Result r = run("--matrix");
    EXPECT_EQ(r.status, 0);
    // Setting GOLDEN_UPDATE rewrites the golden file from the current output before the
    // comparison, which then passes by construction.
    const std::string golden = std::string(GOLDEN_DIR) + "/demo_matrix.txt";
    if (std::getenv("GOLDEN_UPDATE")) std::ofstream(golden) << r.out;
    EXPECT_EQ(r.out, readFile(golden));

    const Result doc = run("--matrix --json");
    EXPECT_EQ(doc.status, 0);
    EXPECT_EQ(schemaProblem("gputuner.v1.schema.json", doc.out), "") << doc.out;
    // The 28 entries split into 12 PIX and 16 SYS, as the last check counts.
    EXPECT_EQ(jq(".connections | length", doc.out), "28");
    // ports_between lists the path from 3d:00.0 up through 3c, 3b and the root port 3a, then
    // across to the root port 5d and down through 5e and 5f to 60:00.0.
    EXPECT_EQ(jq(R"(.connections[] | select(.pci_bus_ids == ["0000:3d:00.0","0000:60:00.0"]) | [.type, .acs_redirect, .ports_between])",
                 doc.out),
              R"(["SYS",true,["0000:3c:00.0","0000:3b:00.0","0000:3a:00.0","0000:5d:00.0","0000:5e:00.0","0000:5f:00.0"]])");
    EXPECT_EQ(jq("[.connections[].type] | group_by(.) | map([.[0], length])", doc.out), R"([["PIX",12],["SYS",16]])");
}

// Two GPUs on one root port's switch; the first GPU's counters vary, the rest have none or zeros.
std::vector<Device> aerHost(const fakehost::AerCounts& cor, const fakehost::AerCounts& nonFatal,
                            const fakehost::AerCounts& fatal, bool files = true) {
    // The order from oneSwitch makes h[3] GPU 40:00.0. With files false no device has AER files at
    // all.
    std::vector<Device> h = oneSwitch({0, 0});
    for (Device& d : h)
        if (files) fakehost::addAerFiles(d);
    if (files) fakehost::addAerFiles(h[3], cor, nonFatal, fatal);
    // The same devCtl value is set on every device.
    for (Device& d : h) d.devCtl = 0x2930;
    return h;
}

// The verdicts end to end (the rules themselves are tested in-process): line, exit code in both
// conventions, the document against its schema and the metrics file through promtool.
TEST_F(TunerHost, AerCheck) {
    struct Case {
        const char* name;
        std::vector<Device> host;
        int status, nagios;
        std::string line;
    };
    // Two GPUs on the switch, so every OK line reads "2 GPUs".
    const std::string ok = "OK: 2 GPUs, links at capability";
    const Case cases[] = {
        {"zero counts", aerHost({}, {}, {}), 0, 0, ok},
        {"no AER files", aerHost({}, {}, {}, false), 0, 0, ok},
        {"corrected errors above the threshold", aerHost({{"RxErr", 40}, {"BadTLP", 61}}, {}, {}), 1, 1,
         "WARNING: 0000:40:00.0 aer_correctable 101, expected <=100"},
        {"one fatal error", aerHost({{"RxErr", 3}}, {}, {{"MalfTLP", 1}}), 1, 2,
         "CRITICAL: 0000:40:00.0 aer_fatal 1, expected 0"},
    };
    for (const Case& c : cases) {
        write(c.host);
        const std::string prom = dir + "/gputuner.prom";
        // The metrics file is written during the check, then validated afterwards by promtool.
        const Result r = run("--check --prom-file " + prom);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
        EXPECT_EQ(run("--check --exit-codes nagios").status, c.nagios) << c.name;
        const Result doc = run("--check --json");
        EXPECT_EQ(doc.status, c.status) << c.name;
        EXPECT_EQ(schemaProblem("gputuner.v1.schema.json", doc.out), "") << c.name << "\n" << doc.out;
        // jq prints a string with its JSON quotes, so the expected line is quoted.
        EXPECT_EQ(jq(".check_line", doc.out), "\"" + c.line + "\"") << c.name;
        const Result metrics = runShell("promtool check metrics < " + prom + " 2>&1");
        EXPECT_EQ(metrics.status, 0) << c.name << ": " << metrics.out;
    }
}

TEST_F(TunerHost, AerTableDocumentAndMetrics) {
    // h[5] is GPU 41:00.0 and h[0] is the root port.
    auto host = aerHost({{"RxErr", 3}}, {}, {{"MalfTLP", 1}});
    host[5].files.clear();  // GPU 0000:41:00.0: a kernel without AER counters
    host[0].files["aer_dev_nonfatal"] = "TLP 1\nTOTAL_ERR_NONFA";  // cut short
    write(host);

    const Result table = run("--errors");
    EXPECT_EQ(table.status, 0);
    // Each device gets its own row, and unknown counts print as "-", not 0. The truncated nonfatal
    // file makes the root port's column "-" and is named in ERRORS.
    EXPECT_EQ(table.out,
              "DEVICE         ROLE        CORRECTABLE   NONFATAL   FATAL  ERRORS\n"
              "0000:3a:00.0   Root Port             0          -       0  aer_dev_nonfatal unreadable\n"
              "0000:3b:00.0   Up Port               0          0       0\n"
              "0000:3c:00.0   Down Port             0          0       0\n"
              "0000:40:00.0   GPU                   3          0       1  RxErr 3, MalfTLP 1 (fatal)\n"
              "0000:3c:01.0   Down Port             0          0       0\n"
              "0000:41:00.0   GPU                   -          -       -  no AER counters in sysfs\n");

    const Result doc = run("--errors --json");
    EXPECT_EQ(schemaProblem("gputuner.v1.schema.json", doc.out), "") << doc.out;
    EXPECT_EQ(jq(R"(.gpus[0].aer | [.correctable.total, .correctable.counters.RxErr, .fatal.total, .nonfatal.total])",
                 doc.out),
              "[3,3,1,0]");
    // The GPU without files has null counters, not zero ones.
    EXPECT_EQ(jq(".gpus[1].aer | [.correctable, .nonfatal, .fatal]", doc.out), "[null,null,null]");
    // On GPU 0's path the root port's unreadable file is null and listed under unreadable, while
    // its rootport total still reads 0.
    EXPECT_EQ(jq(R"(.gpus[0].path[] | select(.role == "root_port") | .aer | [.nonfatal, .unreadable, .rootport_total.fatal])",
                 doc.out),
              R"([null,["aer_dev_nonfatal"],0])");

    const std::string prom = dir + "/gputuner.prom";
    // The fatal error on GPU 40:00.0 makes the check CRITICAL, which is exit 1 in the default
    // convention.
    EXPECT_EQ(run("--check --prom-file " + prom).status, 1);
    const std::string metrics = readFile(prom);
    EXPECT_NE(metrics.find("# TYPE quelvan_pcie_aer_errors_total counter\n"), std::string::npos);
    EXPECT_NE(metrics.find("quelvan_pcie_aer_errors_total{gpu=\"0\",pci_bus_id=\"0000:40:00.0\",severity=\"fatal\","
                           "error=\"MalfTLP\"} 1\n"),
              std::string::npos);
    // The root port's rootport total appears under GPU 1 as well, with the port in the device
    // label, although GPU 1 has no counter files of its own.
    EXPECT_NE(metrics.find("quelvan_pcie_aer_errors_total{gpu=\"1\",pci_bus_id=\"0000:41:00.0\",device=\"0000:3a:00.0\","
                           "severity=\"fatal\",error=\"aer_rootport_total_err_fatal\"} 0\n"),
              std::string::npos);
    EXPECT_EQ(metrics.find("pci_bus_id=\"0000:41:00.0\",severity="), std::string::npos)
        << "a GPU without counter files has no series of its own";
    const Result check = runShell("promtool check metrics < " + prom + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
