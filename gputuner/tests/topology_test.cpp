#include <gtest/gtest.h>

#include "gputuner.h"

namespace {

// A GPU that left sysfs after enumeration, or whose path does not lie under a PCI root, is
// reported and the view goes on.
TEST(Topology, ReportsGpusWithoutUsablePath) {
    HostState state;
    state.devicesDir = "/sys/devices/";
    GpuRecord outside, gone;
    outside.busId = "0000:98:00.0";
    outside.sysfsPath = "/x";
    gone.busId = "0000:99:00.0";
    state.gpus = {outside, gone};
    const std::optional<std::string> view = renderTopology(state, "vv");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->substr(0, view->find("Legend:")),
              "\033[31mERROR: [0000:98:00.0]: Unexpected sysfs path /x, left out of the topology.\n\033[0m"
              "\033[31mERROR: [0000:99:00.0]: Not found in sysfs, left out of the topology.\n\033[0m");
    EXPECT_FALSE(renderTopology(state, "vvvv"));
}

}  // namespace
