// The AER judgement, table, JSON and metrics over plain records: limits, the rule per
// severity, unknown counters kept apart from zero, and each shared port judged once.
#include "pcie_errors.h"

#include <gtest/gtest.h>

namespace {

pcie::AerFile file(uint64_t total, std::vector<std::pair<std::string, uint64_t>> counters = {}) {
    return {std::move(counters), total};
}

DeviceErrors device(const std::string& busId, const std::string& role, std::optional<uint64_t> cor,
                    std::optional<uint64_t> nonFatal, std::optional<uint64_t> fatal) {
    DeviceErrors d{busId, role, {}};
    if (cor) d.counts.correctable = file(*cor, {{"RxErr", *cor}});
    if (nonFatal) d.counts.nonFatal = file(*nonFatal, {{"CmpltTO", *nonFatal}});
    if (fatal) d.counts.fatal = file(*fatal, {{"MalfTLP", *fatal}});
    return d;
}

// Two GPUs below one root port, as most tests need.
std::vector<GpuErrors> host(const DeviceErrors& root, const DeviceErrors& gpu0, const DeviceErrors& gpu1) {
    return {{gpu0, {root}}, {gpu1, {root}}};
}

TEST(AerFindings, RulesAndLimits) {
    const DeviceErrors clean = device("0000:3a:00.0", "root_port", 0, 0, 0);
    struct Case {
        const char* name;
        DeviceErrors gpu;
        const char* config;  // expected-state lines
        std::vector<std::string> findings;  // "check device observed expected severity"
    };
    const Case cases[] = {
        {"zero counts", device("0000:3b:00.0", "gpu", 0, 0, 0), "", {}},
        {"no AER files", device("0000:3b:00.0", "gpu", {}, {}, {}), "", {}},
        {"corrected errors at the limit", device("0000:3b:00.0", "gpu", 100, 0, 0), "", {}},
        {"corrected errors above the limit", device("0000:3b:00.0", "gpu", 101, 0, 0), "",
         {"aer_correctable 0000:3b:00.0 101 <=100 warning"}},
        {"a lower corrected limit", device("0000:3b:00.0", "gpu", 6, 0, 0), "aer_correctable_max = 5",
         {"aer_correctable 0000:3b:00.0 6 <=5 warning"}},
        {"a non-fatal error", device("0000:3b:00.0", "gpu", 0, 1, 0), "", {"aer_nonfatal 0000:3b:00.0 1 0 warning"}},
        {"one fatal error", device("0000:3b:00.0", "gpu", 0, 0, 1), "", {"aer_fatal 0000:3b:00.0 1 0 critical"}},
        {"fatal errors allowed", device("0000:3b:00.0", "gpu", 0, 0, 3), "aer_fatal_max = any", {}},
        {"everything at once", device("0000:3b:00.0", "gpu", 500, 2, 1), "",
         {"aer_fatal 0000:3b:00.0 1 0 critical", "aer_nonfatal 0000:3b:00.0 2 0 warning",
          "aer_correctable 0000:3b:00.0 500 <=100 warning"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AerLimits limits;
        if (*c.config) {
            const std::string line = c.config;
            bool valid = false;
            ASSERT_TRUE(parseAerLimit(line.substr(0, line.find(' ')), line.substr(line.find('=') + 2), &limits, &valid));
            ASSERT_TRUE(valid);
        }
        std::vector<std::string> got;
        for (const Finding& f : aerFindings(host(clean, c.gpu, device("0000:3c:00.0", "gpu", 0, 0, 0)), limits))
            got.push_back(f.check + " " + f.device.value_or("-") + " " + f.observed + " " + f.expected + " " +
                          report::statusName(f.severity));
        EXPECT_EQ(got, c.findings);
    }
}

TEST(AerFindings, SharedPortOnceAndUnreadableFiles) {
    DeviceErrors root = device("0000:3a:00.0", "root_port", 0, 0, 2);
    DeviceErrors gpu = device("0000:3b:00.0", "gpu", {}, {}, {});
    gpu.counts.unreadable = {"aer_dev_fatal"};
    const auto findings = aerFindings(host(root, gpu, device("0000:3c:00.0", "gpu", 0, 0, 0)), AerLimits{});
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].check, "aer_fatal");  // the root port above both GPUs, once
    EXPECT_EQ(findings[0].device, "0000:3a:00.0");
    EXPECT_EQ(findings[1].check, "aer_unreadable");
    EXPECT_EQ(findings[1].severity, report::Status::Warning);
}

TEST(AerLimits, ParsesCountsAndAny) {
    AerLimits limits;
    bool valid = false;
    EXPECT_FALSE(parseAerLimit("gpus", "8", &limits, &valid));
    for (const char* bad : {"-1", "", "ten", "1.5", "0x10", "99999999999999999999"}) {
        EXPECT_TRUE(parseAerLimit("aer_nonfatal_max", bad, &limits, &valid));
        EXPECT_FALSE(valid) << bad;
    }
    EXPECT_EQ(limits.nonFatalMax, 0u);  // a refused value changes nothing
    ASSERT_TRUE(parseAerLimit("aer_nonfatal_max", "any", &limits, &valid) && valid);
    EXPECT_FALSE(limits.nonFatalMax);
    ASSERT_TRUE(parseAerLimit("aer_correctable_max", "1000", &limits, &valid) && valid);
    EXPECT_EQ(limits.correctableMax, 1000u);
}

TEST(AerRenderers, UnknownIsNullNotZero) {
    DeviceErrors root = device("0000:3a:00.0", "root_port", 2, 0, 1);
    root.counts.rootCorrectable = 2;
    root.counts.rootNonFatal = 0;
    root.counts.rootFatal = 1;
    const auto gpus = host(root, device("0000:3b:00.0", "gpu", 0, 0, 0), device("0000:3c:00.0", "gpu", {}, {}, {}));

    const auto none = aerJson(gpus[1].gpu.counts);
    EXPECT_TRUE(none["correctable"].is_null() && none["nonfatal"].is_null() && none["fatal"].is_null());
    EXPECT_TRUE(none["rootport_total"].is_null());
    const auto zero = aerJson(gpus[0].gpu.counts);
    EXPECT_EQ(zero["fatal"]["total"], 0);
    EXPECT_EQ(zero["fatal"]["counters"]["MalfTLP"], 0);
    EXPECT_EQ(aerJson(root.counts)["rootport_total"]["fatal"], 1);

    EXPECT_EQ(errorsTable(gpus),
              "DEVICE         ROLE        CORRECTABLE   NONFATAL   FATAL  ERRORS\n"
              "0000:3a:00.0   Root Port             2          0       1  RxErr 2, MalfTLP 1 (fatal)\n"
              "0000:3b:00.0   GPU                   0          0       0\n"
              "0000:3c:00.0   GPU                   -          -       -  no AER counters in sysfs\n");

    std::vector<report::MetricFamily> families;
    addAerSamples(families, gpus);
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].type, "counter");
    const std::string text = report::renderMetrics(families);
    EXPECT_NE(text.find("quelvan_pcie_aer_errors_total{gpu=\"0\",pci_bus_id=\"0000:3b:00.0\",severity=\"fatal\","
                        "error=\"TOTAL_ERR_FATAL\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("quelvan_pcie_aer_errors_total{gpu=\"1\",pci_bus_id=\"0000:3c:00.0\",device=\"0000:3a:00.0\","
                        "severity=\"correctable\",error=\"aer_rootport_total_err_cor\"} 2\n"),
              std::string::npos);
    // The GPU without counter files has no series of its own.
    EXPECT_EQ(text.find("pci_bus_id=\"0000:3c:00.0\",severity"), std::string::npos);
}

}  // namespace
