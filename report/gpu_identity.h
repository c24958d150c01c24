// One identity per GPU across the programs: the PCI bus ID, and beside it an index whose meaning is
// the same everywhere, the GPU's position in bus ID order among the Quelvan GPUs a program sees
// (the tuner's order, and the CUDA index under CUDA_DEVICE_ORDER=PCI_BUS_ID).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace report {

// "0000:3B:00.0" or "3b:00.0" -> "0000:3b:00.0"; the CUDA runtime's longer domain
// ("00000000:3B:00.0") is shortened to four digits. Empty when the text is not a bus ID.
std::string normalBusId(const std::string& text);

// Position of busId among allBusIds sorted in bus order (both normalised first); nullopt when
// busId is not among them.
std::optional<int> busOrderIndex(const std::vector<std::string>& allBusIds, const std::string& busId);

}  // namespace report
