// The knee of a sweep: where the total rate stops rising, on noisy and on failed counts.
#include <gtest/gtest.h>

#include "sweep.h"

namespace {

// A negative rate marks the count failed, zero leaves fps at its default, and only positive rates
// are stored; e.g. {3, -1} gives a failed point for 3 instances.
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

// Each case gives rates per instance count and the knee findKnee must return, or none when the
// rate still rises at the end, only one count exists, or too few usable rates remain.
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

// Splits seconds with a fraction into whole seconds and microseconds, e.g. 12.5 becomes {12,
// 500000}; the fraction is truncated, not rounded.
InstanceTiming framed(double first, double last) {
    InstanceTiming t;
    t.firstFrame = {long(first), long((first - long(first)) * 1e6)};
    t.lastFrame = {long(last), long((last - long(last)) * 1e6)};
    t.framed = true;
    return t;
}

TEST(Sweep, RateSpansTheFirstFrameToTheLastOfAnyInstance) {
    // Staggered instances: 300 frames, 299 after the first, over 2.99 s though each ran 1 or 2 s.
    EXPECT_DOUBLE_EQ(*spanRate({framed(10, 11), framed(10, 12), framed(11, 12.99)}, 300), 100);
    // 101 frames from 10 s to 12 s give (101 − 1) / 2 = 50, ignoring the instance without frames;
    // no framed instance, or a span of zero length, gives no rate.
    EXPECT_DOUBLE_EQ(*spanRate({framed(10, 12), InstanceTiming{}}, 101), 50); // one without frames
    EXPECT_FALSE(spanRate({InstanceTiming{}}, 0));
    EXPECT_FALSE(spanRate({framed(5, 5)}, 1));
}

}  // namespace
