// --save-profile and --apply-profile over fake PCI hosts with the real setpci.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakehost.h"
#include "tuner_host.h"

namespace {

using namespace tunertest;
using fakehost::kAcsCap;
using fakehost::kExpCap;

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every config file of the host, to prove that nothing was written.
std::string allConfigBytes(const std::string& dir) {
    // Each file contributes its path followed by its bytes, so a config file that appears or
    // disappears also changes the result.
    std::string bytes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir + "/devices"))
        if (entry.path().filename() == "config") bytes += entry.path().string() + readText(entry.path().string());
    return bytes;
}

// Keeps the profile next to the temporary host directory rather than inside it, so
// TunerHost::write, which deletes and rebuilds that directory, leaves a saved profile in place.
class Profile : public TunerHost {
protected:
    // For dir "/tmp/gputuner-host-ab12cd" this gives
    // "/tmp/gputuner-host-ab12cd/../gputuner-host-ab12cd.profile", a file beside the directory.
    std::string profile() { return dir + "/../" + std::filesystem::path(dir).filename().string() + ".profile"; }
    void TearDown() override {
        // dir stays empty when SetUp skipped the test, and no profile path is built then.
        if (!dir.empty()) std::filesystem::remove(profile());
        TunerHost::TearDown();
    }
};

TEST_F(Profile, ApplyRestoresChangedSettingsAndReadsThemBack) {
    write(fakehost::demoHost());
    const Result saved = run("--save-profile " + profile());
    ASSERT_EQ(saved.status, 0) << saved.out;
    // The demo host holds 20 devices, 8 of them GPUs, so every one of them gets a record.
    EXPECT_EQ(saved.out, "PCIe profile of 20 devices (8 GPUs) saved to " + profile() + "\n");
    const std::string text = readText(profile());
    // A record is the device's path of functions from its root, its role, its settings, and its
    // bus id after '#'; the leading newline makes the match cover a whole line.
    EXPECT_NE(text.find("\n0000:3a:00.0/00.0/08.0/00.0 gpu mps=128 mrrs=512 relaxed_ordering=on ext_tag=off "
                        "no_snoop=on cto_disable=off  # 0000:3e:00.0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n0000:5d:00.0/00.0/18.0 down mps=256 mrrs=512 relaxed_ordering=on ext_tag=on no_snoop=on "
                        "acs_ctl=0x1d  # 0000:5f:18.0\n"),
              std::string::npos)
        << text;

    // Someone changes three settings by hand (as a reboot would reset them).
    const long gpuControl = devCtl("0000:3e:00.0");
    // Three hand writes to three devices: the GPU's Device Control word, the ACS control byte of a
    // downstream port, and the word at CAP_EXP+0x28 of another GPU. The apply report below shows
    // what each write changed.
    ASSERT_EQ(inHost("setpci -s 0000:3e:00.0 CAP_EXP+8.w=0x0930 && setpci -s 0000:5f:18.0 ecap_acs+6.b=0 && "
                     "setpci -s 0000:60:00.0 CAP_EXP+0x28.w=0")
                  .status,
              0);
    // Guards against a write that left the register as it was, which would let the restore pass
    // without restoring anything.
    ASSERT_NE(devCtl("0000:3e:00.0"), gpuControl);

    const Result applied = run("--apply-profile " + profile());
    EXPECT_EQ(applied.status, 0);
    // One line per changed field, not per register: the single GPU write shows up as three lines,
    // and the summary counts 5 values over the three devices.
    EXPECT_EQ(applied.out,
              "[0000:3e:00.0] 0000:3a:00.0/00.0/08.0/00.0 MaxPayload: 256 -> 128\n"
              "[0000:3e:00.0] 0000:3a:00.0/00.0/08.0/00.0 MaxReadReq: 128 -> 512\n"
              "[0000:3e:00.0] 0000:3a:00.0/00.0/08.0/00.0 ExtTag: on -> off\n"
              "[0000:60:00.0] 0000:5d:00.0/00.0/00.0/00.0 Completion Timeout Disable: off -> on\n"
              "[0000:5f:18.0] 0000:5d:00.0/00.0/18.0 ACS control: 0x00 -> 0x1d\n"
              "PCIe profile: 5 value(s) changed, all read back.\n");
    // Read straight from the fake config files so the check does not rest on gputuner's own
    // report.
    EXPECT_EQ(devCtl("0000:3e:00.0"), gpuControl);
    EXPECT_EQ(config("0000:5f:18.0", kAcsCap + 6, 1), 0x1d);
    EXPECT_EQ(config("0000:60:00.0", kExpCap + 0x28, 2), 0x10);

    // A second apply on the restored host must report a match and leave every config byte as it
    // was.
    const std::string before = allConfigBytes(dir);
    const Result again = run("--apply-profile " + profile());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "PCIe profile: the host matches, nothing written.\n");
    EXPECT_EQ(allConfigBytes(dir), before);
}

TEST_F(Profile, UnusableProfilesAreRefusedWithoutWriting) {
    std::vector<fakehost::Device> other = fakehost::demoHost();
    // The last device of the demo host is a GPU, so the saved profile lacks that GPU and the
    // downstream port leading to it.
    other.pop_back();  // one GPU fewer
    write(other);
    ASSERT_EQ(run("--save-profile " + profile()).status, 0);
    const std::string smaller = readText(profile());

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // One case each for a topology mismatch, a role mismatch, an unrecognised header and an
    // unreadable value; the version-1 header here is accepted, so only the content is refused.
    const Case cases[] = {
        {"other topology", smaller,
         "gputuner: the profile was saved on a different PCIe topology: 0000:5d:00.0/00.0/18.0 "
         "(0000:5f:18.0) is not in the profile; nothing written\n"},
        {"role differs", "quelvan-pcie-profile 1\n0000:3a:00.0 gpu\n",
         "gputuner: the profile was saved on a different PCIe topology: 0000:3a:00.0 is a root here, not a gpu; "
         "nothing written\n"},
        {"not a profile", "hello\n", "gputuner: " + profile() + ": line 1: not a gputuner PCIe profile"},
        {"bad value", "quelvan-pcie-profile 1\n0000:3a:00.0 root mps=300\n",
         "gputuner: " + profile() + ": line 2: cannot read \"mps=300\"\n"},
    };
    // The full host is written only after the smaller one was saved; the profile survives because
    // it lies outside dir.
    write(fakehost::demoHost());
    const std::string before = allConfigBytes(dir);
    for (const Case& c : cases) {
        std::ofstream(profile()) << c.text;
        // The 2>&1 is inside the quoted command, so standard error is captured; run() would drop
        // it.
        const Result r = inHost("exec " GPUTUNER_PATH " --apply-profile " + profile() + " 2>&1");
        EXPECT_EQ(r.status, 2) << c.name;
        // rfind(…, 0) == 0 tests that the output starts with the expected error, so text after it
        // is allowed, as for "not a profile".
        EXPECT_EQ(r.out.rfind(c.error, 0), 0u) << c.name << ": " << r.out;
    }
    // Measured once over all four cases: none of the refusals may have written anything.
    EXPECT_EQ(allConfigBytes(dir), before);
    // Runs outside the namespace; a missing file is refused before any host is read.
    EXPECT_EQ(runShell(GPUTUNER_PATH " --apply-profile /nonexistent 2>&1").out,
              "gputuner: cannot read /nonexistent\n");
}

}  // namespace

namespace {

using namespace tunertest;

// Text with its last `lines` lines dropped and the one before cut in the middle.
std::string cutShort(const std::string& text, int lines) {
    size_t end = text.size() - 1;
    for (int i = 0; i < lines; ++i) end = text.rfind('\n', end - 1);
    const size_t start = text.rfind('\n', end - 1) + 1;
    return text.substr(0, start + (end - start) / 2);
}

// The same records as an older profile without the closing line, one value replaced.
std::string handEdited(const std::string& text, const std::string& from, const std::string& to) {
    // Drops the closing line, then replaces the 22-character version-2 header with version 1,
    // which the cases below show is read without a closing line or checksum, so each edit reaches
    // the value checks.
    std::string edited = text.substr(0, text.rfind("end records="));
    edited.replace(edited.find("quelvan-pcie-profile 2"), 22, "quelvan-pcie-profile 1");
    const size_t at = edited.find(from);
    // Returns an empty string when `from` is not in the profile; the loop asserts on that, so a
    // stale pattern fails loudly instead of testing an unedited profile.
    return at == std::string::npos ? "" : edited.replace(at, from.size(), to);
}

TEST_F(Profile, DamagedOrIllegalProfilesAreRefusedWhole) {
    write(fakehost::demoHost());
    ASSERT_EQ(run("--save-profile " + profile()).status, 0);
    const std::string saved = readText(profile());
    // The GPU's Device Control changed, so an apply would have something to write.
    ASSERT_EQ(inHost("setpci -s 0000:3e:00.0 CAP_EXP+8.w=0x0930").status, 0);
    const std::string gpuLine = "0000:3a:00.0/00.0/08.0/00.0 gpu mps=128 mrrs=512";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"last line cut", cutShort(saved, 0), "the profile is incomplete"},
        {"several lines lost", cutShort(saved, 3), "the closing line is missing: the profile is incomplete"},
        {"a value changed", [&] {
             std::string t = saved;
             return t.replace(t.find("acs_ctl=0x1d"), 12, "acs_ctl=0x01");
         }(),
         "checksum mismatch: the profile was changed or damaged after it was saved"},
        {"a record removed", [&] {
             // Erases the whole GPU record including its newline, leaving 19 records against the
             // closing line's count of 20.
             std::string t = saved;
             const size_t at = t.find(gpuLine);
             return t.erase(at, t.find('\n', at) + 1 - at);
         }(),
         "the closing line says records=20, the file holds 19 records"},
        {"older profile cut in a record", handEdited(saved, gpuLine + " relaxed_ordering=on ext_tag=off no_snoop=on cto_disable=off",
                                                     "0000:3a:00.0/00.0/08.0/00.0 gpu mps=256"),
         "0000:3a:00.0/00.0/08.0/00.0: the record lacks mrrs (the profile is incomplete)"},
        {"reserved payload encoding", handEdited(saved, gpuLine, "0000:3a:00.0/00.0/08.0/00.0 gpu mps=16384 mrrs=512"),
         "\"mps=16384\" is a reserved encoding, no device accepts it"},
        {"payload beyond the device", handEdited(saved, gpuLine, "0000:3a:00.0/00.0/08.0/00.0 gpu mps=4096 mrrs=512"),
         "0000:3a:00.0/00.0/08.0/00.0: mps=4096 exceeds the 256 bytes the device supports"},
        {"reserved read request encoding", handEdited(saved, gpuLine, "0000:3a:00.0/00.0/08.0/00.0 gpu mps=128 mrrs=16384"),
         "\"mrrs=16384\" is a reserved encoding, no device accepts it"},
        {"ACS controls not offered", handEdited(saved, "acs_ctl=0x1d  # 0000:5f:18.0", "acs_ctl=0xff"),
         "0000:5d:00.0/00.0/18.0: acs_ctl=0xff sets ACS controls the device does not offer (capability 0x1f)"},
        {"ACS on a device without it", handEdited(saved, "cto_disable=off  # 0000:3e:00.0", "cto_disable=off acs_ctl=0x1d"),
         "0000:3a:00.0/00.0/08.0/00.0: acs_ctl=0x1d, but the device offers no ACS control"},
    };
    const std::string before = allConfigBytes(dir);
    for (const Case& c : cases) {
        // An empty text means a handEdited pattern no longer matches the saved profile.
        ASSERT_FALSE(c.text.empty()) << c.name;
        // Truncates so no bytes of a longer earlier case remain after a shorter text.
        std::ofstream(profile(), std::ios::trunc) << c.text;
        const Result r = inHost("exec " GPUTUNER_PATH " --apply-profile " + profile() + " 2>&1");
        EXPECT_EQ(r.status, 2) << c.name;
        // The message is searched anywhere, since the output may put the profile path or a line
        // prefix before it.
        EXPECT_NE(r.out.find(c.error), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(allConfigBytes(dir), before) << c.name << ": written";
    }
}

TEST_F(Profile, InterruptedApplyStopsBetweenWritesWithATrueAccount) {
    write(fakehost::demoHost());
    ASSERT_EQ(run("--save-profile " + profile()).status, 0);
    // Eight GPUs to restore, one register write each.
    for (const char* gpu : {"3d", "3e", "3f", "40", "60", "61", "62", "63"})
        ASSERT_EQ(inHost(std::string("setpci -s 0000:") + gpu + ":00.0 CAP_EXP+8.w=0x0000").status, 0);
    // setpci that sends gputuner SIGTERM while making the second write.
    const fs::path bin = fs::path(dir) / "termbin";
    fs::create_directories(bin);
    // The wrapper counts writes (arguments containing '=') in dir/writes. On the second it climbs
    // parent processes through field 4 of /proc/<pid>/stat until the command name is gputuner,
    // sends it SIGTERM, and then still performs the write by exec'ing the real setpci.
    std::ofstream(bin / "setpci") << "#!/bin/sh\n"
                                     "case \"$*\" in *=*) n=$(($(cat " + dir + "/writes 2>/dev/null || echo 0) + 1));"
                                     " echo $n > " + dir + "/writes;"
                                     " if [ $n -eq 2 ]; then p=$$; while [ \"$(cat /proc/$p/comm)\" != gputuner ]; do"
                                     " p=$(cut -d' ' -f4 /proc/$p/stat); done; kill -TERM $p; fi;; esac\n"
                                     "exec /usr/bin/setpci \"$@\"\n";
    // owner_all includes execute permission, which the shell needs to run the wrapper as setpci.
    fs::permissions(bin / "setpci", fs::perms::owner_all);
    // The bin directory goes first in PATH, so gputuner's setpci calls reach the wrapper.
    const Result r = run("--apply-profile " + profile(), "env PATH=" + bin.string() + ":/usr/bin:/bin ");
    // 128 plus the signal number is the shell's status for a process ended by that signal.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // Two register writes, three values each, every one reported; nothing after them written.
    EXPECT_EQ(r.out,
              "[0000:3d:00.0] 0000:3a:00.0/00.0/00.0/00.0 MaxReadReq: 128 -> 512\n"
              "[0000:3d:00.0] 0000:3a:00.0/00.0/00.0/00.0 RlxdOrd: off -> on\n"
              "[0000:3d:00.0] 0000:3a:00.0/00.0/00.0/00.0 NoSnoop: off -> on\n"
              "[0000:3e:00.0] 0000:3a:00.0/00.0/08.0/00.0 MaxReadReq: 128 -> 512\n"
              "[0000:3e:00.0] 0000:3a:00.0/00.0/08.0/00.0 RlxdOrd: off -> on\n"
              "[0000:3e:00.0] 0000:3a:00.0/00.0/08.0/00.0 NoSnoop: off -> on\n"
              "PCIe profile: interrupted, 6 value(s) changed, the rest not written.\n");
    // The third GPU keeps the cleared value, proving gputuner stopped after the signal instead of
    // finishing the list.
    EXPECT_EQ(devCtl("0000:3f:00.0"), 0x0000) << "written after the signal";
    // Exactly two setpci writes were made, matching the two reported registers.
    EXPECT_EQ(readText(dir + "/writes"), "2\n");
}

}  // namespace
