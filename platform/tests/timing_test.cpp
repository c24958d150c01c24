/*
 * Tests how read_sim_timing parses the slowdown and TFLOPS variables for a platform of three GPUs,
 * and how sim_slow_factor picks the slowdown in force for a GPU at a given second.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim_timing.h"

namespace {

TEST(Timing, SlowAndSpeedVariables)
{
    struct Case {
        const char* slow;
        const char* tflops;
        bool ok, model;
    };
    // Each case gives the two raw variable values (null meaning unset), whether parsing succeeds,
    // and whether it turns on the timing model. Unset or empty values succeed without the model.
    // Every failure must name a QUELVAN_SIM_ variable.
    const Case cases[] = {
        {nullptr, nullptr, true, false},
        {"", nullptr, true, false},
        {nullptr, "0.5", true, true},
        {"1:1.3", nullptr, true, true},
        {"1:2@10,0:1.1", "0.01", true, true},
        {"1", nullptr, false, false},
        {"1:", nullptr, false, false},
        {"3:1.3", nullptr, false, false},  // only GPUs 0..2
        {"1.5:2", nullptr, false, false},
        {"1:0", nullptr, false, false},
        {"1:2@-1", nullptr, false, false},
        {"1:2@x", nullptr, false, false},
        {"1:nan", nullptr, false, false},
        {nullptr, "0", false, false},
        {nullptr, "fast", false, false},
    };
    for (const Case& c : cases) {
        SimTiming timing;
        SimEnvError error;
        EXPECT_EQ(read_sim_timing(c.slow, c.tflops, 3, timing, error), c.ok) << (c.slow ? c.slow : "-");
        if (c.ok)
            EXPECT_EQ(timing.model, c.model) << (c.slow ? c.slow : "-");
        else
            EXPECT_NE(std::string(error.name).find("QUELVAN_SIM_"), std::string::npos);
    }
}

TEST(Timing, LaterSlowdownTakesOverAtItsSecond)
{
    SimTiming timing;
    SimEnvError error;
    // GPU 1 runs 1.3 times slower from the start and 2 times slower from second 10 on. GPU 2 slows
    // 4 times only from second 5. GPU 0 has no entry, so its factor stays 1.
    ASSERT_TRUE(read_sim_timing("1:1.3,1:2@10,2:4@5", nullptr, 3, timing, error));
    EXPECT_DOUBLE_EQ(sim_slow_factor(timing, 0, 20), 1);
    EXPECT_DOUBLE_EQ(sim_slow_factor(timing, 1, 0), 1.3);
    EXPECT_DOUBLE_EQ(sim_slow_factor(timing, 1, 9.9), 1.3);
    EXPECT_DOUBLE_EQ(sim_slow_factor(timing, 1, 10), 2);
    EXPECT_DOUBLE_EQ(sim_slow_factor(timing, 2, 4), 1);
    EXPECT_DOUBLE_EQ(sim_slow_factor(timing, 2, 5), 4);
}

}  // namespace
