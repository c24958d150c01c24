// The tuner's only contact with the host: sysfs files and paths, the board register window,
// the setpci and lspci processes, the user ID and the small files it is given (expected state,
// profiles). Everything above it works on what it returns.
//
// HostAccess is abstract so the scan, the judge, the settings and the check can be tested
// without root, pciutils or a mount namespace; SystemHost is the real host. The end-to-end tests
// still run the real program against the real pciutils.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fields.h"

class HostAccess {
public:
    virtual ~HostAccess() = default;

    // sysfs. Paths are absolute, below the sysfs root.
    virtual std::string devicesDir() = 0;                // "<root>/devices/"
    virtual std::vector<std::string> pciDevices() = 0;   // entry names of bus/pci/devices, sorted
    virtual bool hasDeviceFile(const std::string& busId, const std::string& file) = 0;
    // A device file's text (at most 4 KiB); nothing when it cannot be read.
    virtual std::optional<std::string> deviceFile(const std::string& busId, const std::string& file) = 0;
    virtual std::string realPath(const std::string& busId) = 0;  // canonical device path; "" when none
    // Maps the board register window (region2, else resource2) and hands it to `use`.
    // Returns "" when done, else the text the enumeration prints for the failure.
    virtual std::string withBoardWindow(const std::string& busId,
                                        const std::function<void(const void*, size_t)>& use) = 0;
    // The 8 bytes of configuration space at 0x10 read from sysfs; "" when done, else the reason.
    virtual std::string readBar0Bytes(const std::string& busId, unsigned char out[8]) = 0;

    // Configuration registers through setpci: one process reads all `regs` of one device, in
    // order; an unreadable register (and every one after it) is nothing.
    virtual std::vector<std::optional<long>> readRegisters(const std::string& busId,
                                                           const std::vector<Reg>& regs) = 0;
    virtual void writeRegister(const std::string& busId, Reg reg, long value) = 0;
    // Device enable: memory decoding and bus mastering, then power state D0.
    virtual void enableDevice(const std::string& busId) = 0;
    // The vendor and device ID words as setpci prints them, one line each ("" when no answer).
    virtual std::string readIdentity(const std::string& busId) = 0;
    // The lines of `lspci -vvv` that say "downgraded" (whole lines, at most 63 characters).
    virtual std::string lspciDowngraded(const std::string& busId) = 0;

    virtual bool programOnPath(const std::string& name) = 0;
    virtual bool isRoot() = 0;

    // The expected-state file --check reads when none is named.
    virtual std::string defaultExpectFile() = 0;
    virtual bool fileExists(const std::string& path) = 0;
    // A small regular file's text. Nothing, with the reason in error, for a file that cannot be
    // opened, is not a regular file (a FIFO would block, a device never ends) or exceeds limit.
    virtual std::optional<std::string> readSmallFile(const std::string& path, size_t limit, std::string* error) = 0;
};

// The real host, sysfs below `sysfsRoot`.
class SystemHost : public HostAccess {
public:
    explicit SystemHost(std::string sysfsRoot = "/sys") : root_(std::move(sysfsRoot)) {}

    std::string devicesDir() override;
    std::vector<std::string> pciDevices() override;
    bool hasDeviceFile(const std::string& busId, const std::string& file) override;
    std::optional<std::string> deviceFile(const std::string& busId, const std::string& file) override;
    std::string realPath(const std::string& busId) override;
    std::string withBoardWindow(const std::string& busId,
                                const std::function<void(const void*, size_t)>& use) override;
    std::string readBar0Bytes(const std::string& busId, unsigned char out[8]) override;
    std::vector<std::optional<long>> readRegisters(const std::string& busId, const std::vector<Reg>& regs) override;
    void writeRegister(const std::string& busId, Reg reg, long value) override;
    void enableDevice(const std::string& busId) override;
    std::string readIdentity(const std::string& busId) override;
    std::string lspciDowngraded(const std::string& busId) override;
    bool programOnPath(const std::string& name) override;
    bool isRoot() override;
    std::string defaultExpectFile() override { return "/etc/quelvan/expect.conf"; }
    bool fileExists(const std::string& path) override;
    std::optional<std::string> readSmallFile(const std::string& path, size_t limit, std::string* error) override;

protected:
    std::string deviceFilePath(const std::string& busId, const std::string& file);
    std::string root_;
};

// The command lines the real host runs, built only here. "" for a text that is not a bus ID,
// and such a command is never run.
std::string setpciCommand(const std::string& busId, const std::string& ops, bool quiet);
std::string lspciDowngradedCommand(const std::string& busId);
// Runs cmd through the shell and copies its output into out, whole lines only, never more
// than size - 1 characters. Returns out, or nullptr when the command could not be started.
char* cmdResult(const std::string& cmd, char* out, size_t size);
