/*
 * Turns any accepted spelling of a PCI bus ID into one lower-case form with a four-digit domain.
 * busOrderIndex normalises a whole list the same way and ranks a GPU's ID within it.
 */
#include "gpu_identity.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace report {

std::string normalBusId(const std::string& text) {
    static const std::regex form(R"(^(?:([0-9a-fA-F]{1,8}):)?([0-9a-fA-F]{2}):([0-9a-fA-F]{2})\.([0-7])$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return "";
    std::string domain = m[1].matched ? m[1].str() : "0000";
    // Keep the low four digits: the runtime pads the domain to eight, sysfs writes four.
    if (domain.size() > 4) {
        // A longer domain is kept only when every digit before the last four is zero.
        // "00000000:3B:00.0" becomes domain "0000", while "00010000:01:00.0" gives empty instead
        // of being cut to another device.
        if (domain.find_first_not_of('0') < domain.size() - 4) return "";
        domain = domain.substr(domain.size() - 4);
    }
    domain.insert(0, 4 - domain.size(), '0');
    std::string id = domain + ":" + m[2].str() + ":" + m[3].str() + "." + m[4].str();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

std::optional<int> busOrderIndex(const std::vector<std::string>& allBusIds, const std::string& busId) {
    const std::string wanted = normalBusId(busId);
    if (wanted.empty()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& id : allBusIds) {
        std::string n = normalBusId(id);
        if (!n.empty()) ids.push_back(std::move(n));
    }
    // Every normalised ID has the same fixed width and lower-case hex, so plain string order is
    // bus order. Dropping duplicates lets two spellings of one GPU count once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto it = std::find(ids.begin(), ids.end(), wanted);
    if (it == ids.end()) return std::nullopt;
    return static_cast<int>(it - ids.begin());
}

}  // namespace report
