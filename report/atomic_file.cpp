#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "interrupt.h"

namespace report {
namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The file the rename may replace: path itself when missing or regular, the file a symbolic link
// leads to when that is regular (the link stays a link). Anything else is refused: renaming over
// /dev/null or a FIFO as root breaks the host.
bool resolveTarget(const std::string& path, std::string* target, std::string* error) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *target = path;
            return true;
        }
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        *target = path;
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const auto resolved = std::filesystem::canonical(path, ec);
        struct stat to {};
        if (!ec && stat(resolved.c_str(), &to) == 0 && S_ISREG(to.st_mode)) {
            *target = resolved.string();
            return true;
        }
        *error = "refusing to write " + path + ": it is a symbolic link to something that is not a regular file";
        return false;
    }
    *error = "refusing to write " + path + ": it is " + kindOf(st.st_mode) + ", not a regular file";
    return false;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    namespace fs = std::filesystem;
    std::string resolved;
    if (!resolveTarget(path, &resolved, error)) return false;
    const fs::path target(resolved);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A dot name, which node_exporter's textfile collector skips (it reads only *.prom).
    std::string name = ".";  // appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string at -O3
    name += target.filename().string();
    name += ".XXXXXX";
    std::string temp = (dir / name).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        *error = "cannot create a temporary file in " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    setPendingTemporary(temp.c_str());
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Readable by the collector, which often runs as another user.
    ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    const int savedErrno = errno;
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), resolved.c_str()) == 0) {
        setPendingTemporary(nullptr);
        // The rename itself reaches the disk only with the directory.
        const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            fsync(d);
            close(d);
        }
        return true;
    }
    setPendingTemporary(nullptr);
    *error = "cannot write " + path + ": " + std::strerror(ok ? errno : savedErrno);
    unlink(temp.c_str());
    return false;
}

}  // namespace report
