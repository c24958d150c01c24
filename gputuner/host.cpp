/*
 * Implements the real host on Linux: reads under a configurable sysfs root, a memory map of the
 * board register window, and setpci and lspci runs through the shell. Every command line comes
 * from setpciCommand or lspciDowngradedCommand, which give an empty string for a text that is not
 * a bus ID. commandOutput then returns "" without starting any process. Each caller passes its own
 * buffer size to commandOutput, and that size caps how much command output it sees. Register reads
 * put all names into one setpci run and match its output lines back to the requested order.
 */
#include "host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "pci_text.h"

namespace fs = std::filesystem;

namespace {

// Collects a command's output into a zero-filled buffer of `size` bytes and returns it as text, or
// "" when the command is empty, the size is zero or the process could not be started.
std::string commandOutput(const std::string& cmd, size_t size) {
    if (cmd.empty() || size == 0) return "";
    std::vector<char> out(size, '\0');
    return cmdResult(cmd, out.data(), size) ? std::string(out.data()) : "";
}

}  // namespace

// Output is copied in fgets chunks of at most 255 characters, and copying stops at the first chunk
// that would bring the total to `size` or beyond. For example, with size 64 and three 30-character
// lines, the totals run 30, 60, 90; the third line is dropped and out holds 60 characters.
char* cmdResult(const std::string& cmd, char* out, size_t size) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        std::perror("popen");
        return nullptr;
    }
    char line[256];
    size_t total = 0;
    size_t used = 0;
    while (std::fgets(line, sizeof line, pipe)) {
        const size_t len = std::strlen(line);
        total += len;
        // `total` counts the rejected chunk too, so once it reaches size nothing more is copied,
        // even if a later chunk would fit.
        if (total >= size) {
            out[size - 1] = '\0';
            break;
        }
        std::memcpy(out + used, line, len);
        used += len;
    }
    // Read to the end so the command never dies of a closed pipe.
    while (std::fgets(line, sizeof line, pipe)) {
    }
    if (pclose(pipe) == -1) std::perror("pclose");
    // Terminates after the last whole chunk copied; `used` is at most size - 1 here, so this write
    // stays inside the buffer.
    out[used] = '\0';
    return out;
}

std::string setpciCommand(const std::string& busId, const std::string& ops, bool quiet) {
    // Returning "" keeps a malformed or hostile bus ID out of the shell command line.
    if (!isBusId(busId)) return "";
    // In quiet mode setpci's error messages are discarded, so a missing register shows only as
    // missing output lines.
    return "setpci -s " + busId + " " + ops + (quiet ? " 2>/dev/null" : "");
}

std::string lspciDowngradedCommand(const std::string& busId) {
    if (!isBusId(busId)) return "";
    return "lspci -vvvs " + busId + " | grep -i downgraded 2>/dev/null";
}

std::string SystemHost::devicesDir() { return root_ + "/devices/"; }

std::string SystemHost::deviceFilePath(const std::string& busId, const std::string& file) {
    return root_ + "/bus/pci/devices/" + busId + "/" + file;
}

std::vector<std::string> SystemHost::pciDevices() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable directory end the loop with whatever
    // was collected so far, instead of throwing.
    for (fs::directory_iterator it(root_ + "/bus/pci/devices/", ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Sorted so devices are always visited in bus-ID order, whatever order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

bool SystemHost::hasDeviceFile(const std::string& busId, const std::string& file) {
    std::error_code ec;
    return fs::exists(deviceFilePath(busId, file), ec);
}

std::optional<std::string> SystemHost::deviceFile(const std::string& busId, const std::string& file) {
    std::ifstream in(deviceFilePath(busId, file), std::ios::binary);
    if (!in) return std::nullopt;
    // At most 4096 bytes are read. A shorter file is trimmed to what was read, so an empty file
    // gives an empty string rather than nothing.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string SystemHost::realPath(const std::string& busId) {
    std::error_code ec;
    // Resolves the bus/pci/devices symlink to the device's real place in the device tree, which
    // shows the bridges above it.
    const fs::path path = fs::canonical(root_ + "/bus/pci/devices/" + busId, ec);
    return ec ? "" : path.string();
}

std::string SystemHost::withBoardWindow(const std::string& busId,
                                        const std::function<void(const void*, size_t)>& use) {
    const std::string region2 = deviceFilePath(busId, "region2");
    const std::string resource2 = deviceFilePath(busId, "resource2");
    std::error_code ec;
    // region2 is preferred when it exists; otherwise resource2 is opened. The failure text always
    // names resource2.
    const int fd = open(fs::exists(region2, ec) ? region2.c_str() : resource2.c_str(), O_RDWR | O_CLOEXEC);
    std::string failure;
    if (fd < 0) failure = "Error: Failed to open " + resource2 + "\n";
    struct stat st {};
    void* map = MAP_FAILED;
    // Only a file with a known, positive size is mapped, because the size is both the map length
    // and the length handed to `use`.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0)
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        failure += "Please load vtn_dbg.ko first and try again.\n";
    } else {
        // The mapping exists only for the duration of the callback; the pointer must not be kept
        // after `use` returns.
        use(map, static_cast<size_t>(st.st_size));
        munmap(map, static_cast<size_t>(st.st_size));
    }
    if (fd >= 0) close(fd);
    return failure;
}

std::string SystemHost::readBar0Bytes(const std::string& busId, unsigned char out[8]) {
    const std::string path = deviceFilePath(busId, "config");
    std::ifstream in(path, std::ios::binary);
    if (!in) return "Failed to open firmware file, " + path + "\n";
    // Bytes 0x10 to 0x17 of configuration space. A file too short to supply them gives eight zero
    // bytes, and the call still returns "".
    if (!in.seekg(0x10) || !in.read(reinterpret_cast<char*>(out), 8)) std::memset(out, 0, 8);
    return "";
}

std::vector<std::optional<long>> SystemHost::readRegisters(const std::string& busId, const std::vector<Reg>& regs) {
    std::string ops;
    for (Reg r : regs) {
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + string at -O3.
        if (!ops.empty()) ops += ' ';
        ops += registerOf(r).setpciName;
    }
    // setpci prints one line per register and stops at the first it cannot find.
    const std::vector<std::string> lines = split(commandOutput(setpciCommand(busId, ops, true), 64 * regs.size() + 64), '\n');
    std::vector<std::optional<long>> values;
    // Registers past the last printed line become nothing, matching setpci stopping at the first
    // name it cannot read.
    for (size_t i = 0; i < regs.size(); ++i) values.push_back(i < lines.size() ? parseHex(lines[i]) : std::nullopt);
    return values;
}

void SystemHost::writeRegister(const std::string& busId, Reg reg, long value) {
    // The value is printed as lowercase hex without a prefix, which setpci takes as hex: 0x2810
    // becomes "NAME=2810". The command's output is discarded.
    commandOutput(setpciCommand(busId, std::string(registerOf(reg).setpciName) + "=" + format("%lx", value), true), 64);
}

void SystemHost::enableDevice(const std::string& busId) {
    // COMMAND=0x06 sets the memory-space and bus-master bits. Writing 8 to the power-management
    // control word leaves its two state bits at zero, which is D0.
    commandOutput(setpciCommand(busId, "COMMAND=0x06 CAP_PM+4.w=8", false), 256);
}

std::string SystemHost::readIdentity(const std::string& busId) {
    return commandOutput(setpciCommand(busId, "VENDOR_ID DEVICE_ID", false), 256);
}

std::string SystemHost::lspciDowngraded(const std::string& busId) {
    // A 64-byte buffer keeps at most 63 characters of whole chunks, so a longer first matching
    // line gives "".
    return commandOutput(lspciDowngradedCommand(busId), 64);
}

bool SystemHost::programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, /usr/bin and /bin are searched.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        // An empty PATH entry means the current directory, as in the shell: "/a::/b" tries /a, .,
        // then /b.
        if (access(((dir.empty() ? "." : dir) + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

// Uses the effective UID, so a setuid run also counts as root.
bool SystemHost::isRoot() { return geteuid() == 0; }

bool SystemHost::fileExists(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so a dangling link counts as absent.
    return stat(path.c_str(), &st) == 0;
}

std::optional<std::string> SystemHost::readSmallFile(const std::string& path, size_t limit, std::string* error) {
    // Non-blocking open, so a FIFO with no writer answers at once instead of hanging.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "";
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> text;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
    } else {
        std::string data;
        char buf[4096];
        ssize_t n = 0;
        // Reads until end of file, a real error, or the data passing `limit`. EINTR is retried. At
        // most limit + 4096 bytes are held: with limit 10000, three 4096-byte reads reach 12288
        // and reading stops.
        while (data.size() <= limit && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0) data.append(buf, static_cast<size_t>(n));
        // After the loop, a negative n can only be an error other than EINTR. A file of exactly
        // `limit` bytes ends on a zero read and is accepted.
        if (n < 0) *error = std::strerror(errno);
        else if (data.size() > limit) *error = "larger than " + std::to_string(limit) + " bytes";
        else text = std::move(data);
    }
    close(fd);
    return text;
}
