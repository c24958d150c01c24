// The host access of the in-process tests: a fake host written by testing/fakehost is the sysfs
// tree, and configuration registers are read and written straight in its config files instead
// of through setpci, so the scan, the judge, the settings and the check run without root,
// pciutils or a mount namespace. Counts the register reads a real run would start setpci for.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fakehost.h"
#include "host.h"
#include "pci_text.h"

namespace tunertest {

class FileHost : public SystemHost {
public:
    FileHost(const std::string& dir, std::vector<fakehost::Device> devices)
        : SystemHost(dir), devices_(std::move(devices)) {}

    std::vector<std::optional<long>> readRegisters(const std::string& busId, const std::vector<Reg>& regs) override {
        ++setpciRuns;
        std::vector<std::optional<long>> values;
        bool failed = false;
        for (Reg r : regs) {
            const std::optional<uint32_t> at = failed ? std::nullopt : offsetOf(busId, r);
            failed = !at;
            values.push_back(at ? std::optional<long>(read(busId, *at, registerOf(r).width)) : std::nullopt);
        }
        return values;
    }
    void writeRegister(const std::string& busId, Reg reg, long value) override {
        ++setpciRuns;
        if (const auto at = offsetOf(busId, reg)) write(busId, *at, registerOf(reg).width, value);
    }
    void enableDevice(const std::string& busId) override {
        write(busId, 0x04, 2, 0x06);
        write(busId, fakehost::kPmCap + 4, 2, 8);
    }
    std::string readIdentity(const std::string& busId) override {
        return format("%04lx\n%04lx\n", read(busId, 0, 2), read(busId, 2, 2));
    }
    std::string lspciDowngraded(const std::string&) override { return ""; }
    bool programOnPath(const std::string&) override { return true; }
    bool isRoot() override { return true; }
    std::string defaultExpectFile() override { return root_ + "/expect.conf"; }

    int setpciRuns = 0;

private:
    std::string config(const std::string& busId) { return fakehost::configPath(root_, devices_, busId); }
    long read(const std::string& busId, uint32_t offset, int width) {
        return fakehost::readConfig(config(busId), offset, width);
    }
    void write(const std::string& busId, uint32_t offset, int width, long value) {
        std::fstream f(config(busId), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        for (int i = 0; i < width; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    // Where setpci would find the register: the capability lists, walked as setpci walks them.
    std::optional<uint32_t> offsetOf(const std::string& busId, Reg reg) {
        if (config(busId).empty()) return std::nullopt;
        static const uint32_t kExp[] = {0x00, 0x04, 0x08, 0x0c, 0x12, 0x28};
        if (reg == Reg::AcsCap || reg == Reg::AcsCtl) {
            for (uint32_t at = 0x100, hops = 0; at >= 0x100 && at < 0x1000 && hops < 64; ++hops) {
                const long header = read(busId, at, 4);
                if (header <= 0 || header == 0xffffffff) break;
                if ((header & 0xffff) == 0x000d) return at + (reg == Reg::AcsCap ? 4 : 6);
                at = static_cast<uint32_t>(header >> 20);
            }
            return std::nullopt;
        }
        if ((read(busId, 0x06, 2) & 0x10) == 0) return std::nullopt;
        for (long at = read(busId, 0x34, 1), hops = 0; at >= 0x40 && at < 0x100 && hops < 48; ++hops) {
            if (read(busId, static_cast<uint32_t>(at), 1) == 0x10)
                return static_cast<uint32_t>(at) + kExp[static_cast<int>(reg)];
            at = read(busId, static_cast<uint32_t>(at) + 1, 1);
        }
        return std::nullopt;
    }

    std::vector<fakehost::Device> devices_;
};

}  // namespace tunertest
