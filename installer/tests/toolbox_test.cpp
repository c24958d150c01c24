// Runs the real ostrel-toolbox-installer as root inside a throw-away root: a private mount
// namespace with a tmpfs as "/" (the host's /usr, /proc and /dev bound in) entered with chroot,
// so install paths like /opt/x and / touch nothing on the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "run_command.h"

namespace fs = std::filesystem;

namespace {

// Prepares the root R with a package directory /pkg beside the installer: a tool, bin/zu-smi, a
// hidden file and an old copy of the installer. run and show are helpers for the test's script.
constexpr const char* kSetup = R"(set -e
mount -t tmpfs tmpfs "$R"
mkdir -p "$R/usr" "$R/proc" "$R/dev" "$R/pkg/bin" "$R/opt" "$R/root"
ln -s usr/bin "$R/bin"; ln -s usr/lib "$R/lib"; ln -s usr/lib64 "$R/lib64"; ln -s usr/sbin "$R/sbin"
mount --bind /usr "$R/usr"; mount --bind /proc "$R/proc"; mount --bind /dev "$R/dev"
cp "$PROG" "$R/pkg/ostrel-toolbox-installer"
echo tool > "$R/pkg/tool1"; echo smi > "$R/pkg/bin/zu-smi"
echo hidden > "$R/pkg/.hidden"; echo old > "$R/pkg/ostrel-toolbox-installer.old"
set +e
run() { chroot "$R" env -i HOME=/root PATH=/usr/bin:/bin /pkg/ostrel-toolbox-installer "$@"; echo "rc=$?"; }
show() { (cd "$R" && find "$@" -printf '%p %l\n' | sort); }
)";

// Each test gets a fresh mkdtemp directory whose "root" subdirectory the setup script covers with
// a tmpfs as $R. A test is skipped without root or without unshare -m.
class Toolbox : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces and chroot";
    // Runs true in a private mount namespace; a nonzero result means unshare is missing or not
    // permitted.
    if (system("unshare -m --propagation private true 2>/dev/null") != 0)
      GTEST_SKIP() << "unshare -m is not available";
    char tmpl[] = "/tmp/toolbox_test-XXXXXX";
    // mkdtemp replaces the X's in tmpl in place and creates the directory with mode 0700.
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override {
    // Mounts made inside the private namespace disappear when its last process exits, so only
    // plain files and directories are left for remove_all.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Output (standard output and error) of the setup followed by script.
  std::string Run(const std::string& script) {
    // Each call writes the script anew with kSetup in front and runs it in its own namespace, so
    // each call starts from a new tmpfs root. Steps that depend on each other must share one
    // script.
    std::ofstream(dir_ / "script.sh") << kSetup << script;
    // TOOLBOX_INSTALLER is a string literal joined by adjacency; standard error is merged so that
    // expectations compare the interleaved output.
    const std::string cmd = "R=" + (dir_ / "root").string() + " PROG=" TOOLBOX_INSTALLER
                            " unshare -m --propagation private sh " + (dir_ / "script.sh").string() +
                            " 2>&1";
    return testkit::run_command(cmd).output;
  }

  fs::path dir_;
};

// The location printed is the toolbox link when --install-path is given, but the versioned
// directory under HOME when it is not.
std::string Success(const std::string& location) {
  return "\nOstrel Toolbox installation succeed.\nToolbox is installed in " + location +
         "\nPlease make sure that\n- PATH includes " + location + "/bin\n";
}

TEST_F(Toolbox, InstallsIntoHomeWithoutLink) {
  // With HOME=/root and no path, there is no link; the listing shows that the hidden file and the
  // installer copies are not installed.
  EXPECT_EQ(Run("run; show root"),
            Success("/root/ostrel-toolbox-1.0.0") +
                "rc=0\n"
                "root \n"
                "root/ostrel-toolbox-1.0.0 \n"
                "root/ostrel-toolbox-1.0.0/bin \n"
                "root/ostrel-toolbox-1.0.0/bin/zu-smi \n"
                "root/ostrel-toolbox-1.0.0/tool1 \n");
}

TEST_F(Toolbox, RefusesWithoutHomeOrInstallPath) {
  // The empty listing shows that nothing at the top of the root was made or changed after /pkg.
  EXPECT_EQ(Run("chroot \"$R\" env -i /pkg/ostrel-toolbox-installer; echo rc=$?; show . -maxdepth 1 -newer \"$R/pkg\""),
            "HOME is not set; name the install location with --install-path.\nrc=255\n");
}

TEST_F(Toolbox, InstallPathForms) {
  struct Case {
    std::string cwd, install_path, base;
  };
  // The base is the path plus "ostrel-4.3.0/" unless the path already ends in that component, with
  // or without a slash. A relative path is taken from the current directory, and shell characters
  // stay literal: no /pwned may appear.
  const Case cases[] = {
      {"/", "/opt/x", "/opt/x/ostrel-4.3.0/"},
      {"/", "/opt/ostrel-4.3.0", "/opt/ostrel-4.3.0/"},
      {"/", "/opt/ostrel-4.3.0/", "/opt/ostrel-4.3.0/"},
      {"/", "/opt", "/opt/ostrel-4.3.0/"},
      {"/", "/", "/ostrel-4.3.0/"},
      {"/opt", "rel", "/opt/rel/ostrel-4.3.0/"},  // relative: taken from the current directory
      {"/", "/opt/a b/$(touch /pwned);x", "/opt/a b/$(touch /pwned);x/ostrel-4.3.0/"},
  };
  for (const auto& c : cases) {
    const std::string out =
        Run("chroot \"$R\" env -i PATH=/usr/bin sh -c 'cd \"$1\" && exec /pkg/ostrel-toolbox-installer "
            "--install-path \"$2\"' sh '" + c.cwd + "' '" + c.install_path + "'; echo rc=$?\n"
            "B='" + c.base + "'; ls -A \"$R$B/ostrel-toolbox-1.0.0\"; readlink \"$R$B/toolbox\"; "
            "ls \"$R/pwned\" 2>/dev/null\n");
    // ls -A would show the hidden file if it had been copied; readlink prints the link target.
    EXPECT_EQ(out, Success(c.base + "toolbox") + "rc=0\nbin\ntool1\n" + c.base +
                       "ostrel-toolbox-1.0.0\n")
        << c.install_path;
  }
}

TEST_F(Toolbox, SecondRunOverwritesFilesAndKeepsTheLink) {
  // The link is repointed to /elsewhere between the runs: the second run overwrites tool1 with v2
  // but leaves that link as it is.
  const std::string out = Run(
      "run --install-path /opt/x >/dev/null\n"
      "ln -sfn /elsewhere \"$R/opt/x/ostrel-4.3.0/toolbox\"; echo v2 > \"$R/pkg/tool1\"\n"
      "run --install-path /opt/x\n"
      "cat \"$R/opt/x/ostrel-4.3.0/ostrel-toolbox-1.0.0/tool1\"; show opt\n");
  EXPECT_EQ(out, Success("/opt/x/ostrel-4.3.0/toolbox") +
                     "rc=0\nv2\n"
                     "opt \n"
                     "opt/x \n"
                     "opt/x/ostrel-4.3.0 \n"
                     "opt/x/ostrel-4.3.0/ostrel-toolbox-1.0.0 \n"
                     "opt/x/ostrel-4.3.0/ostrel-toolbox-1.0.0/bin \n"
                     "opt/x/ostrel-4.3.0/ostrel-toolbox-1.0.0/bin/zu-smi \n"
                     "opt/x/ostrel-4.3.0/ostrel-toolbox-1.0.0/tool1 \n"
                     "opt/x/ostrel-4.3.0/toolbox /elsewhere\n");
}

TEST_F(Toolbox, NonLinkNamedToolboxFailsAfterCopying) {
  // Both a regular file and a directory named toolbox end the run with status 143, after the
  // toolbox directory has already been copied.
  for (const std::string make : {"echo f >", "mkdir"}) {
    const std::string out = Run("mkdir -p \"$R/opt/ostrel-4.3.0\"; " + make +
                                " \"$R/opt/ostrel-4.3.0/toolbox\"\n"
                                "run --install-path /opt; ls \"$R/opt/ostrel-4.3.0/ostrel-toolbox-1.0.0\"\n");
    EXPECT_EQ(out,
              "File named 'toolbox' already exists and is not a symlink.\n"
              "Ostrel Toolbox installation failed.\nrc=143\nbin\ntool1\n")
        << make;
  }
}

TEST_F(Toolbox, EmptyPackageDirectorySucceeds) {
  // With only the hidden file and the installer left in /pkg, the run succeeds and ls -A prints
  // nothing for the toolbox directory.
  EXPECT_EQ(Run("rm -r \"$R/pkg/tool1\" \"$R/pkg/bin\" \"$R/pkg/ostrel-toolbox-installer.old\"\n"
                "run --install-path /opt; ls -A \"$R/opt/ostrel-4.3.0/ostrel-toolbox-1.0.0\"\n"),
            Success("/opt/ostrel-4.3.0/toolbox") + "rc=0\n");
}

TEST_F(Toolbox, UnwritableBaseEndsWith255) {
  struct Case {
    std::string prepare, out;
  };
  // A missing base on a read-only mount reports the creation failure with the system message; an
  // existing base reports permission denied. Both end with 255.
  const Case cases[] = {
      {"", "Failed to create install-path: /opt/ro/ostrel-4.3.0/\nRead-only file system\nrc=255\n"},
      {"mkdir \"$R/opt/ro/ostrel-4.3.0\"",
       "Permission denied on install-path: /opt/ro/ostrel-4.3.0/\nrc=255\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run("mkdir \"$R/opt/ro\"; " + c.prepare + "\n" +
                  "mount --bind \"$R/opt/ro\" \"$R/opt/ro\" && mount -o remount,bind,ro \"$R/opt/ro\"\n"
                  "run --install-path /opt/ro\n"),
              c.out);
  }
}

// The copy goes into a staging directory beside the toolbox directory: a failed copy leaves
// neither a part of the new toolbox nor the directories this run made, and the previous
// toolbox as it was.
TEST_F(Toolbox, FailedCopyEndsWith39) {
  const std::string failed = "copy file failed: /pkg/big\nOstrel Toolbox installation failed.\nrc=39\n";
  // The 1 MiB file cannot fit the 64 KiB tmpfs. The first run leaves opt/small empty; the big file
  // is then moved aside for a good run; the third run, with tool1 changed to v2, fails and leaves
  // the old toolbox, so tool1 still reads "tool".
  const std::string out = Run(
      "mkdir \"$R/opt/small\" && mount -t tmpfs -o size=64k tmpfs \"$R/opt/small\"\n"
      "head -c 1048576 /dev/zero > \"$R/pkg/big\"\n"
      "run --install-path /opt/small; show opt/small\n"
      "mv \"$R/pkg/big\" \"$R\"; run --install-path /opt/small >/dev/null\n"
      "echo v2 > \"$R/pkg/tool1\"; mv \"$R/big\" \"$R/pkg\"\n"
      "run --install-path /opt/small; show opt/small; cat \"$R/opt/small/ostrel-4.3.0/ostrel-toolbox-1.0.0/tool1\"\n");
  EXPECT_EQ(out, failed +
                     "opt/small \n" + failed +
                     "opt/small \n"
                     "opt/small/ostrel-4.3.0 \n"
                     "opt/small/ostrel-4.3.0/ostrel-toolbox-1.0.0 \n"
                     "opt/small/ostrel-4.3.0/ostrel-toolbox-1.0.0/bin \n"
                     "opt/small/ostrel-4.3.0/ostrel-toolbox-1.0.0/bin/zu-smi \n"
                     "opt/small/ostrel-4.3.0/ostrel-toolbox-1.0.0/tool1 \n"
                     "opt/small/ostrel-4.3.0/toolbox /opt/small/ostrel-4.3.0/ostrel-toolbox-1.0.0\n"
                     "tool\n");
}

// Installing into the package, or over a toolbox directory that holds the package, is refused
// before anything is written.
TEST_F(Toolbox, InstallPathOverlappingThePackageIsRefused) {
  struct Case {
    std::string prepare, command, message;
  };
  // The string leaves a single quote open; the case command closes it with "'; echo rc=$?".
  const std::string run_from_pkg = "chroot \"$R\" env -i HOME=/root PATH=/usr/bin sh -c 'cd /pkg && exec ./ostrel-toolbox-installer ";
  // The cases are: a path inside the package; a relative path resolved from /pkg; a default HOME
  // inside the package, shown without the versioned suffix; and the package moved into the toolbox
  // directory and reached through a symlink.
  const Case cases[] = {
      {"", "run --install-path /pkg",
       "The install path /pkg/ostrel-4.3.0/ lies inside the package directory /pkg.\n"},
      {"", run_from_pkg + "--install-path bin/sub'; echo rc=$?",
       "The install path /pkg/bin/sub/ostrel-4.3.0/ lies inside the package directory /pkg.\n"},
      {"", "chroot \"$R\" env -i HOME=/pkg/bin /pkg/ostrel-toolbox-installer; echo rc=$?",
       "The install path /pkg/bin lies inside the package directory /pkg.\n"},
      {"T=\"$R/opt/ostrel-4.3.0/ostrel-toolbox-1.0.0\"; mkdir -p \"$T\"; mv \"$R/pkg\" \"$T\"; "
       "ln -s /opt/ostrel-4.3.0/ostrel-toolbox-1.0.0/pkg \"$R/pkg\"",
       "run --install-path /opt",
       "The package directory /opt/ostrel-4.3.0/ostrel-toolbox-1.0.0/pkg lies inside the toolbox directory "
       "/opt/ostrel-4.3.0/ostrel-toolbox-1.0.0, which the installation replaces.\n"},
  };
  for (const auto& c : cases) {
    // find -L follows links, so the fourth case's moved package is listed through /pkg, and the
    // digests before and after cover the whole tree.
    const std::string listing = "(cd \"$R\" && find -L pkg opt | sort | md5sum)";
    const std::string out = Run(c.prepare + "\nbefore=$" + listing + "\n" + c.command + "\n[ \"$before\" = \"$" +
                                listing + "\" ] && echo unchanged\n");
    EXPECT_EQ(out, c.message + "Ostrel Toolbox installation failed.\nrc=48\nunchanged\n") << c.command;
  }
}

// A signal at any moment of a long copy leaves either the previous toolbox or the new one,
// complete, no staging directory, and no copy still running.
TEST_F(Toolbox, InterruptLeavesTheOldOrTheNewToolbox) {
  // The fixed seed makes the six moments the same on every run; each moment is a fraction of a
  // full installation's measured time t1 - t0.
  std::mt19937 random(20261213);
  std::uniform_real_distribution<double> moment(0.02, 0.9);
  std::string attempts;
  for (int i = 0; i < 6; ++i)
    attempts += "attempt " + std::to_string(moment(random)) + (i % 2 ? " TERM\n" : " INT\n");
  // attempt restores the old toolbox, starts the installer in the background, and kills it after
  // the fraction. It classifies the result as old, new or half, lists leftovers beside the toolbox
  // directory and link, and waits up to about 2 seconds for processes whose root is $R. The 20000
  // files make the copy long.
  const std::string out = Run(
      "T=\"$R/opt/ostrel-4.3.0/ostrel-toolbox-1.0.0\"\n"
      "digest() { (cd \"$T\" && find . | sort && cat tool1) | md5sum; }\n"
      "run --install-path /opt >/dev/null; cp -a \"$T\" \"$R/old\"; old=$(digest)\n"
      "echo v2 > \"$R/pkg/tool1\"; mkdir \"$R/pkg/data\"; (cd \"$R/pkg/data\" && seq 20000 | xargs touch)\n"
      "t0=$(date +%s%N); run --install-path /opt >/dev/null; t1=$(date +%s%N); new=$(digest)\n"
      "attempt() {\n"
      "  rm -rf \"$T\"; cp -a \"$R/old\" \"$T\"\n"
      "  chroot \"$R\" env -i HOME=/root PATH=/usr/bin /pkg/ostrel-toolbox-installer --install-path /opt >/dev/null 2>\"$R/err\" &\n"
      "  pid=$!; sleep $(awk \"BEGIN { print $1 * ($t1 - $t0) / 1e9 }\"); kill -$2 $pid 2>/dev/null; wait $pid; rc=$?\n"
      "  d=$(digest); state=half; [ \"$d\" = \"$old\" ] && state=old; [ \"$d\" = \"$new\" ] && state=new\n"
      "  left=$(ls -A \"$R/opt/ostrel-4.3.0\" | grep -vx -e ostrel-toolbox-1.0.0 -e toolbox)\n"
      "  for i in $(seq 100); do\n"  // a killed process takes a moment to exit
      "    alive=$(for p in /proc/[0-9]*; do [ \"$(readlink $p/root)\" = \"$R\" ] && echo ${p#/proc/}; done)\n"
      "    [ -z \"$alive\" ] && break; sleep 0.02\n"
      "  done\n"
      "  echo \"$2 $rc $state left=[$left] alive=[$alive] $(cat \"$R/err\")\"\n"
      "}\n" + attempts);
  std::istringstream lines(out);
  int stopped = 0, runs = 0;
  // Each line starts with the signal word; the rest holds the status, the state, the leftovers,
  // the live processes and the error text.
  for (std::string signal, rest; lines >> signal && std::getline(lines, rest); ++runs) {
    const int number = signal == "INT" ? SIGINT : SIGTERM;
    const std::string expected = std::to_string(128 + number) + " old";
    // Only two outcomes pass: stopped with 128 + the signal number, the old toolbox and the
    // interruption message; or finished with 0 and the new toolbox. A half state or any leftover
    // fails.
    EXPECT_TRUE(rest == " " + expected + " left=[] alive=[] ostrel-toolbox-installer: interrupted by signal " +
                           std::to_string(number) + " (" + strsignal(number) + "); nothing was installed." ||
                rest == " 0 new left=[] alive=[] ")
        << signal << rest;
    stopped += rest.rfind(" " + expected, 0) == 0;
  }
  EXPECT_EQ(runs, 6) << out;
  // Without at least one interruption before the copy ended, the test would only have checked
  // normal completion.
  EXPECT_GT(stopped, 0) << "no attempt was interrupted before the copy ended";
}

TEST_F(Toolbox, CommandLineErrorsAndHelp) {
  // An unknown option ends with 109 and a hint; head -n 1 keeps the title line of the help.
  const std::string out = Run("run --silent; run --help | head -n 1; run --zuquiet --install-path /opt >/dev/null; echo $?\n");
  EXPECT_EQ(out,
            "The following argument was not expected: --silent\n"
            "Run with --help for more information.\nrc=109\n"
            "Ostrel Toolbox Installation Tool.\n0\n");
}

// The help lists only what this program acts on; the driver options it accepts and ignores are
// named on standard error; a failed write of standard output fails the run.
TEST_F(Toolbox, HelpIgnoredArgumentsAndWriteErrors) {
  // The help names only --install-path and -h,--help, down to the trailing padding.
  const std::string help =
      "Ostrel Toolbox Installation Tool.\n"
      "Usage: /pkg/ostrel-toolbox-installer [OPTIONS]\n\n"
      "Options:\n"
      "  --install-path TEXT         The Ostrel toolkit installation path.\n"
      "  -h,--help                   Print this help message and exit\n"
      "                              \n\n";
  // -h prints the same help with standard error discarded. The ignored options are reported in the
  // order shown, not their command-line order, and --zuquiet is not reported. Writing to /dev/full
  // ends with 2, and cut drops any text after the second colon.
  const std::string out = Run(
      "run --help 2>&1; run -h 2>/dev/null\n"
      "chroot \"$R\" env -i /pkg/ostrel-toolbox-installer --install-path /opt --disable-dkms --kernel-source-path /usr/src "
      "--zuquiet 2>\"$R/err\" >/dev/null; echo rc=$?; cat \"$R/err\"\n"
      "chroot \"$R\" env -i /pkg/ostrel-toolbox-installer --install-path /opt >/dev/full 2>\"$R/err\"; echo rc=$?\n"
      "cut -d: -f1,2 \"$R/err\"\n");
  EXPECT_EQ(out, help + "rc=0\n" + help + "rc=0\n"
                 "rc=0\n"
                 "ostrel-toolbox-installer: ignoring argument '--kernel-source-path'\n"
                 "ostrel-toolbox-installer: ignoring argument '--disable-dkms'\n"
                 "rc=2\nostrel-toolbox-installer: write error on standard output\n");
}

}  // namespace
