// The decoder of a device's configuration space as sysfs hands it out (up to 4096 bytes).
#include "fuzz_input.h"
#include "pcie/config_space.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto facts = pcie::decodeConfig(data, size < 4096 ? size : 4096);
  FUZZ_CHECK(!facts.deviceType || (*facts.deviceType >= 0 && *facts.deviceType <= 15));
  FUZZ_CHECK(!facts.link.width || *facts.link.width <= 63);
  FUZZ_CHECK(!facts.acsControl || facts.hasAcs == true);
  return 0;
}
