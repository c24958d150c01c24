// The enumeration's messages and the GPU table, rendered from the record.
#include "gputuner.h"

std::string redError(const std::string& msg) { return "\033[31mERROR: " + msg + "\033[0m"; }

std::string renderNotes(const HostState& state) {
    std::string text;
    for (const auto& note : state.notes) text += note.red ? redError(note.text) : note.text;
    return text;
}

std::string renderList(const HostState& state) {
    const std::string rule(70, '-');
    std::string text = rule + "\n";
    text += format("%-3s | %-15s | %-11s | %-15s | %s\n", "NUM", "DEVICE", "PRODUCT", "NUMA_Affinity", "CPU_Affinity");
    text += rule + "\n";
    int index = 0;
    for (const auto& g : state.gpus) {
        const PciFunction* f = state.function(g.busId);
        // numa_node is shown as the kernel wrote it; only the documents need it as a number.
        const std::string numa = f && !f->numaText.empty() ? f->numaText : "x";
        // Built piecewise: product and CPU list can exceed a format buffer.
        text += format(" %-2d | %-15s | ", index++, g.busId.c_str());
        std::string product = g.board.productName;
        if (product.size() < 11) product.resize(11, ' ');
        std::string numaCol = numa;
        if (numaCol.size() < 15) numaCol.resize(15, ' ');
        text += product + " | " + numaCol + " | " + g.cpuList.value_or("x") + "\n";
    }
    text += rule + "\n";
    return text;
}
