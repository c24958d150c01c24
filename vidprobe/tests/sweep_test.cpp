// The knee of a sweep: where the total rate stops rising, on noisy and on failed counts.
#include <gtest/gtest.h>

#include "sweep.h"

namespace {

std::vector<SweepPoint> points(const std::vector<std::pair<unsigned, double>>& rates) {
    std::vector<SweepPoint> out;
    for (auto [count, fps] : rates) {
        SweepPoint p;
        p.instances = count;
        if (fps > 0) p.fps = fps;
        p.failed = fps < 0;
        out.push_back(p);
    }
    return out;
}

TEST(Sweep, KneeIsTheFirstCountNearTheBest) {
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned, double>> rates;
        std::optional<unsigned> knee;
    };
    const Case cases[] = {
        {"flat after two", {{1, 100}, {2, 200}, {3, 201}, {4, 199}}, 2u},
        {"noise below the tolerance", {{1, 100}, {2, 185}, {4, 200}, {8, 190}}, 2u},
        {"a dip after the best", {{1, 100}, {2, 300}, {4, 150}}, 2u},
        {"still rising at the end", {{1, 100}, {2, 200}, {4, 400}}, std::nullopt},
        {"one count says nothing", {{4, 400}}, std::nullopt},
        {"failed counts do not count", {{1, 100}, {2, 190}, {3, -1}}, std::nullopt},
        {"no rate at all", {{1, 0}, {2, -1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findKnee(points(c.rates), kKneeTolerancePercent), c.knee);
    }
}

InstanceTiming timed(double from, double to) {
    InstanceTiming t;
    t.start = {long(from), long((from - long(from)) * 1e6)};
    t.end = {long(to), long((to - long(to)) * 1e6)};
    t.started = t.ended = true;
    return t;
}

TEST(Sweep, RateSpansTheFirstStartToTheLastEnd) {
    // Staggered instances: 300 frames over 3 s, though each ran only 1 or 2 s.
    EXPECT_DOUBLE_EQ(*spanRate({timed(10, 11), timed(10, 12), timed(11, 13)}, 300), 100);
    InstanceTiming failed = timed(0, 100);
    failed.ended = false;
    EXPECT_DOUBLE_EQ(*spanRate({timed(10, 12), failed}, 100), 50);
    EXPECT_FALSE(spanRate({failed}, 100));
    EXPECT_FALSE(spanRate({timed(5, 5)}, 100));
}

}  // namespace
