// The readers of the kernel's AER counter files (aer_dev_*, aer_rootport_total_err_*).
#include "fuzz_input.h"
#include "pcie/aer.h"

// For each of the three severities, a parse must yield either a file or a reason, never both or
// neither; an accepted file holds at most 64 counters, each named by 1 to 64 characters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = input_text(data, size);
  for (const auto severity : {pcie::AerSeverity::Correctable, pcie::AerSeverity::NonFatal, pcie::AerSeverity::Fatal}) {
    std::string why;
    const auto file = pcie::parseAerFile(text, severity, &why);
    FUZZ_CHECK(file.has_value() == why.empty());
    if (file) {
      FUZZ_CHECK(file->counters.size() <= 64);
      for (const auto& [name, count] : file->counters) FUZZ_CHECK(!name.empty() && name.size() <= 64);
    }
  }
  pcie::parseAerTotal(text);
  return 0;
}
