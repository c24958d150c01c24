/*
 * Gives each runtime GPU its normalized PCI bus ID and its index in bus order, then classifies the
 * connection of each ordered pair of measured GPUs from sysfs. pair_topology needs the map from
 * gpu_identities: a device with no entry, a non-bus-ID string or no readable sysfs place gets no
 * pairs.
 */
#include "topology.h"

#include <cuda_runtime.h>

#include <optional>

#include "pcie/connection.h"
#include "pcie/sysfs_reader.h"
#include "report/gpu_identity.h"
#include "xferclock.h"

std::map<int, GpuIdentity> gpu_identities()
{
    int count = 0;
    XFER_CHECK(cudaGetDeviceCount(&count));
    std::vector<std::string> all;
    for (int d = 0; d < count; ++d) {
        char text[32] = "";
        XFER_CHECK(cudaDeviceGetPCIBusId(text, sizeof text, d));
        all.push_back(report::normalBusId(text));
    }
    std::map<int, GpuIdentity> identity;
    // The bus-order index is looked up among every GPU's ID, not just the measured ones; an empty
    // ID gets none.
    for (int d = 0; d < count; ++d)
        identity[d] = {all[static_cast<size_t>(d)], all[static_cast<size_t>(d)].empty()
                                                        ? std::nullopt
                                                        : report::busOrderIndex(all, all[static_cast<size_t>(d)])};
    return identity;
}

std::map<std::pair<int, int>, PairTopology> pair_topology(const std::vector<int>& devices,
                                                          const std::map<int, GpuIdentity>& identity,
                                                          const std::string& sysfs_root)
{
    const pcie::Sysfs sysfs{sysfs_root};
    std::map<int, pcie::GpuPlace> places;
    for (int d : devices) {
        auto it = identity.find(d);
        if (it == identity.end() || !pcie::isBusId(it->second.bus_id))
            continue;
        if (std::optional<pcie::GpuPlace> place = pcie::readPlace(sysfs, it->second.bus_id))
            places[d] = *place;
    }
    std::map<std::pair<int, int>, PairTopology> topology;
    for (const auto& [a, place_a] : places)
        for (const auto& [b, place_b] : places) {
            // Self-pairs are skipped, while (a, b) and (b, a) are each classified and stored.
            if (a == b)
                continue;
            const pcie::PairPath path = pcie::classify(place_a, place_b);
            topology[{a, b}] = {pcie::connectionName(path.type), path.acsRedirect};
        }
    return topology;
}
