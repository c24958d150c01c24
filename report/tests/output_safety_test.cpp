// The shared output guards: the atomic writer replaces only regular files, a failed standard
// output is an error, an interrupt is seen and removes the writer's temporary, and bus IDs give
// one index whatever spelling a program reads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "gpu_identity.h"
#include "interrupt.h"
#include "stdout_check.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the Xs in place, so the template's buffer becomes the new directory's
        // name.
        std::string tmpl = (fs::temp_directory_path() / "report-safety-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(AtomicWriter, RefusesEveryTargetThatIsNotARegularFile) {
    TempDir dir;
    const fs::path fifo = dir.path / "fifo", sub = dir.path / "sub", toDev = dir.path / "to-null";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(sub);
    // The link leads to a character device, so the writer's symbolic-link branch must refuse it.
    fs::create_symlink("/dev/null", toDev);
    struct Case { fs::path path; const char* says; } cases[] = {
        {fifo, "it is a FIFO"},
        {sub, "it is a directory"},
        {toDev, "symbolic link to something that is not a regular file"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    const fs::path dev = dir.path / "null";
    // A device node can be made only as root, so that case is added only when mknod succeeds.
    if (geteuid() == 0 && mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) all.push_back({dev, "it is a device"});
    for (const auto& c : all) {
        std::string error;
        EXPECT_FALSE(report::writeFileAtomically(c.path.string(), "x\n", &error)) << c.path;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(toDev));
    // Only the entries made here may remain; an extra one would be a temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
              static_cast<long>(all.size())) << "a temporary file was left";
}

TEST(AtomicWriter, WritesThroughALinkToARegularFileAndKeepsTheLink) {
    TempDir dir;
    const fs::path real = dir.path / "real.prom", link = dir.path / "link.prom";
    std::ofstream(real) << "old\n";
    fs::create_symlink(real, link);
    std::string error;
    ASSERT_TRUE(report::writeFileAtomically(link.string(), "new\n", &error)) << error;
    // The rename lands on the resolved file, so the link itself is not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "new\n");
}

TEST(StdoutCheck, AFullDeviceTurnsSuccessIntoAnErrorAndKeepsFailures) {
    for (int code : {0, 1}) {
        // Each code runs in a child, because finishStdout closes standard output for the whole
        // process.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Writes to /dev/full fail with ENOSPC, so the buffered document fails at the flush.
            // Standard error goes to /dev/null to keep the message out of the test log.
            const int full = open("/dev/full", O_WRONLY);
            const int devnull = open("/dev/null", O_WRONLY);
            if (full < 0 || devnull < 0) _exit(99);
            dup2(full, 1);
            dup2(devnull, 2);
            std::printf("a document\n");
            _exit(report::finishStdout("prog", code));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), code == 0 ? 2 : code);
    }
}

TEST(Interrupt, ASignalIsSeenAndRemovesThePendingTemporary) {
    TempDir dir;
    const fs::path temp = dir.path / ".x.prom.abc";
    std::ofstream(temp) << "half";
    report::installInterruptHandlers();
    report::setPendingTemporary(temp.c_str());
    EXPECT_FALSE(report::interrupted());
    // raise returns only after the handler has run, so the next checks see its effects.
    raise(SIGTERM);
    EXPECT_TRUE(report::interrupted());
    EXPECT_EQ(report::interruptSignal(), SIGTERM);
    EXPECT_FALSE(fs::exists(temp));
    // The handler stays installed for the rest of the test binary. Clearing the path keeps a later
    // signal from unlinking this name.
    report::setPendingTemporary(nullptr);
}

TEST(GpuIdentity, BusIdsOfEverySpellingGiveOneIndex) {
    struct Case { const char* text; const char* normal; } cases[] = {
        {"0000:3b:00.0", "0000:3b:00.0"},   {"0000:3B:00.0", "0000:3b:00.0"},
        {"00000000:3B:00.0", "0000:3b:00.0"}, {"3b:00.0", "0000:3b:00.0"},
        {"0001:01:1f.7", "0001:01:1f.7"},   {"00010000:01:00.0", ""},
        {"3b:00.8", ""},                    {"", ""},
        {"0000:3b:00.0\n", ""},
    };
    // The whole text must match, so a trailing newline or function number 8 gives empty.
    for (const auto& c : cases) EXPECT_EQ(report::normalBusId(c.text), c.normal) << c.text;
    const std::vector<std::string> all = {"00000000:B1:00.0", "0000:3b:00.0", "0000:1a:00.0"};
    // The list sorts as 1a, 3b, b1, giving 0, 1 and 2 whatever spelling the list or the query
    // uses.
    EXPECT_EQ(report::busOrderIndex(all, "0000:1A:00.0"), 0);
    EXPECT_EQ(report::busOrderIndex(all, "3b:00.0"), 1);
    EXPECT_EQ(report::busOrderIndex(all, "0000:b1:00.0"), 2);
    EXPECT_EQ(report::busOrderIndex(all, "0000:5e:00.0"), std::nullopt);
}
