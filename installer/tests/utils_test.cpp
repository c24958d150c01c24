/*
 * Exercises the installer utility functions with gtest: command execution and quoting, string and
 * path helpers, readers of host files under a fixture root, PATH handling, service status parsing,
 * image name checks, install path space checks and file helpers. Tests that change state shared by
 * the whole process either restore it or run in a forked child. EnvGuard restores environment
 * variables, and the HostFiles fixture resets host::set_root and the kernel release. A forked
 * child reports back through its exit status, which carries its failure count. Temporary
 * directories come from mkdtemp under /tmp and are removed when each test ends.
 */
#include "installer/utils.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/codes.h"
#include "installer/host.h"
#include "installer/logger.h"
#include "report/interrupt.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the six X in place inside tmpl's own buffer, which is why data() is passed
// rather than a copy.
fs::path MakeTempDir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

// Parent directories are made first, so tests can name deep paths under a fixture root directly.
// The default of perms::none keeps the mode the stream created; any other value replaces the
// permission bits, as for the executable stub and the read-only file in the PATH test.
void WriteFile(const fs::path& p, const std::string& content, fs::perms perms = fs::perms::none) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  if (perms != fs::perms::none) fs::permissions(p, perms);
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Records whether the variable existed and its value. The destructor restores exactly that
  // state, unsetting the variable when it was absent, so a test may setenv or unsetenv freely.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (v) value_ = v;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, value_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Points at the caller's string, so that string must outlive the guard; every use here passes a
  // literal.
  const char* name_;
  bool had_;
  std::string value_;
};

TEST(Utils, ExecReturnsTheWholeOutputAndStatus) {
  // Lengths on both sides of 1024 and several multiples of it, plus zero, check that output of
  // each size comes back byte for byte.
  for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
    std::string out;
    int status = -7;
    EXPECT_TRUE(exec("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a", out, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string(n, 'a')) << n;
  }
  std::string out;
  int status = 0;
  // A nonzero exit makes exec return false while out and status are still filled, here with 3 and
  // the echoed line.
  EXPECT_FALSE(exec("echo partial; exit 3", out, status));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "partial\n");
  // Without a status argument, stderr lands in out; passing false as the fourth argument keeps it
  // out, so the same command then yields an empty string.
  EXPECT_TRUE(exec("{ echo to-stderr >&2; }", out));
  EXPECT_EQ(out, "to-stderr\n");  // merged
  EXPECT_TRUE(exec("{ echo to-stderr >&2; }", out, status, false));
  EXPECT_EQ(out, "");
  // The shell kills itself, so status follows the shell convention of 128 plus the signal number,
  // 137 for SIGKILL on Linux.
  EXPECT_FALSE(exec("kill -KILL $$", out, status));
  EXPECT_EQ(status, 128 + SIGKILL);  // as a shell reports it, never 0
}

// A process that is gone or only waits to be reaped, within the moment a killed process takes
// to exit.
bool Gone(pid_t pid) {
  // Polls /proc/<pid>/stat up to 200 times, 10 ms apart, about two seconds in all. A missing file
  // means the process is gone; a state field of Z after the command name's closing parenthesis
  // means a zombie.
  for (int i = 0; i < 200; ++i, usleep(10000)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
  }
  return false;
}

// The interrupt flag lasts as long as the process, so the interrupted runs happen in a child.
TEST(Utils, ExecStopsTheWholeCommandOnAnInterrupt) {
  const fs::path dir = MakeTempDir("exec-interrupt");
  // The child must leave through _exit, so gtest's exit handlers and the stdio buffers it shares
  // with the parent do not run a second time.
  const pid_t pid = fork();
  if (pid == 0) {
    // With the handlers installed, the SIGTERM sent by the command is recorded instead of ending
    // the child.
    report::installInterruptHandlers();
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) fprintf(stderr, "%s\n", what), ++failures;
    };
    // The command signals its caller itself, from a shell with a child in the background.
    const std::string pids = (dir / "pids").string();
    std::string out;
    int status = 0;
    // The shell writes its background sleep's pid, then its own, into the file, and sends SIGTERM
    // to the process that started it. exec must then stop both the shell and the background sleep.
    const bool ok = exec("sleep 300 >/dev/null & echo $! > " + shell_quote(pids) + "; echo $$ >> " + shell_quote(pids) +
                             "; kill -TERM $PPID; sleep 60", out, status);
    // 143 is 128 plus SIGTERM's 15.
    check(!ok && status == 128 + SIGTERM, "the interrupted command did not fail with 143");
    check(report::interrupted(), "no interruption seen");
    std::ifstream in(pids);
    pid_t started = 0;
    int count = 0;
    // The last pid read is the shell's. Exactly two pids must appear, and each must be gone or a
    // zombie within Gone's two seconds.
    for (pid_t p; in >> p; ++count) started = p, check(Gone(p), "a process of the command survived");
    check(count == 2 && started > 0, "the command did not record its processes");
    // Commands started after the signal are the cleanup's and run to their end.
    check(exec("sleep 0.2; echo after", out) && out == "after\n", "a command after the signal was stopped");
    _exit(failures);
  }
  int wstatus = 0;
  // The parent passes only when the child exited normally with zero failed checks.
  waitpid(pid, &wstatus, 0);
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST(Utils, ShellQuoteSurvivesTheShell) {
  // Each string goes through shell_quote and printf %s, so out matches only if the shell saw one
  // literal word; otherwise the $( ) case would run touch.
  for (std::string s : {"plain", "a b", "it's", "$(touch /tmp/never)", "`x`;|&\"\\", ""}) {
    std::string out;
    ASSERT_TRUE(exec("printf %s " + shell_quote(s), out));
    EXPECT_EQ(out, s);
  }
}

TEST(Utils, Split) {
  struct Case {
    std::string s;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,,b,", {"a", "", "b"}}, {"", {}},          {"a", {"a"}},
      {",a", {"", "a"}},         {"a,b", {"a", "b"}}, {",", {""}},
  };
  // split keeps inner and leading empty pieces but drops a single trailing one: "a,,b," gives a,
  // empty, b; "," gives one empty piece; and "" gives no pieces.
  for (const auto& c : cases) EXPECT_EQ(split(c.s, ','), c.pieces) << c.s;
  EXPECT_EQ(join({"a", "", "b"}, ','), "a,,b");
  // With a NUL separator, nothing is placed between the pieces.
  EXPECT_EQ(join({"a", "b"}, '\0'), "ab");
}

TEST(Utils, StringHelpers) {
  struct Case {
    std::string in, out;
  };
  // zu_basename yields an empty name for a path ending in /, including / itself, and returns a
  // slash-free name unchanged.
  for (const Case& c : {Case{"/opt/x/", ""}, Case{"name", "name"}, Case{"", ""},
                        Case{"/opt/x", "x"}, Case{"/", ""}})
    EXPECT_EQ(zu_basename(c.in), c.out) << c.in;
  // Trailing whitespace and then trailing slashes are stripped, so "/ \t" becomes empty.
  for (const Case& c : {Case{"/a/b// \n", "/a/b"}, Case{"/ \t", ""}, Case{"x", "x"}})
    EXPECT_EQ(getRealPathString(c.in), c.out) << c.in;

  std::string s = " \t mid dle \n";
  trim(s);
  EXPECT_EQ(s, "mid dle");
  // trim_space works in place on a writable array and returns a pointer into it. As these cases
  // show, 'a' trims both sides, 'l' only the leading side and 't' only the trailing side.
  char buf[] = "  both  ";
  EXPECT_STREQ(trim_space(buf, 'a'), "both");
  char lead[] = "  lead  ";
  EXPECT_STREQ(trim_space(lead, 'l'), "lead  ");
  char tail[] = "  tail  ";
  EXPECT_STREQ(trim_space(tail, 't'), "  tail");

  std::vector<std::string> list = {"b", "a", "b", "c", "a"};
  // The first occurrence of each entry is kept, in its original order.
  remove_duplicated(list);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c"}));
  // A value shorter than an allowed entry and starting it is accepted; one that extends past the
  // entry is not.
  EXPECT_TRUE(validString("nvi", {"x", "nvidia"}));
  EXPECT_FALSE(validString("nvidia-x", {"nvidia"}));
  EXPECT_TRUE(iequals("UTF-8", "utf-8"));
  EXPECT_FALSE(iequals("utf8", "utf-8"));
  EXPECT_EQ(str_to_upper("ab-1"), "AB-1");
  EXPECT_TRUE(ends_with("x.utf8", "utf8"));
  // A suffix longer than the string never matches.
  EXPECT_FALSE(ends_with("8", "utf8"));
}

// Host files under a fixture root.
class HostFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("utils_test");
    // Host file reads go under root_. TearDown clears both the root and the kernel release, so no
    // setting leaks into later tests.
    host::set_root(root_.string());
  }
  void TearDown() override {
    host::set_root("");
    host::set_kernel_release("");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(HostFiles, GetDistribution) {
  WriteFile(root_ / "etc/os-release",
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVARIANT_ID=\"server\"\n"
            "VERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  DistributionInfo info;
  getDistribution(info);
  EXPECT_EQ(info.id, "debian");
  EXPECT_EQ(info.version_id, "12");

  // Without os-release, the struct keeps its earlier values. Any stderr output is captured and
  // dropped to keep the test log quiet.
  fs::remove(root_ / "etc/os-release");
  DistributionInfo kept{"keep", "1"};
  testing::internal::CaptureStderr();
  getDistribution(kept);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept.id, "keep");
  EXPECT_EQ(kept.version_id, "1");
}

TEST_F(HostFiles, SecureBootEnabled) {
  const fs::path vars = root_ / "sys/firmware/efi/vars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c/data";
  const fs::path efivars =
      root_ / "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string kMissing = "<missing>";
  struct Case {
    std::string vars, efivars;
    int result;
  };
  // vars holds its value in its single byte; efivars is decided by its last byte after four
  // others, any nonzero value giving 1. vars is read first when both exist, so the second case
  // returns 0. An empty vars file falls through to efivars. An empty efivars with no vars gives
  // -5, and no readable value gives -2.
  const Case cases[] = {
      {std::string("\x01", 1), kMissing, 1},
      {std::string("\x00", 1), std::string("\x06\0\0\0\x01", 5), 0},  // first readable wins
      {kMissing, std::string("\x06\0\0\0\x01", 5), 1},
      {kMissing, std::string("\x06\0\0\0\x00", 5), 0},
      {"", std::string("\x06\0\0\0\x03", 5), 1},
      {kMissing, "", -5},
      {"", kMissing, -2},
      {kMissing, kMissing, -2},
  };
  for (const auto& c : cases) {
    // The whole sys tree is cleared for each case, so files from one case cannot affect the next.
    fs::remove_all(root_ / "sys");
    if (c.vars != kMissing) WriteFile(vars, c.vars);
    if (c.efivars != kMissing) WriteFile(efivars, c.efivars);
    EXPECT_EQ(secure_boot_enabled(), c.result) << c.vars.size() << " " << c.efivars.size();
  }
}

TEST_F(HostFiles, KernelSourceAndDocker) {
  host::set_kernel_release("6.1.0-test");
  // No directory gives "". A linux-headers directory is used, but lib/modules/<release>/source
  // wins once it exists. The output directory equals the source until a build directory appears.
  EXPECT_EQ(get_default_kernel_source(), "");
  fs::create_directories(root_ / "usr/src/linux-headers-6.1.0-test");
  EXPECT_EQ(get_default_kernel_source(), (root_ / "usr/src/linux-headers-6.1.0-test").string());
  fs::create_directories(root_ / "lib/modules/6.1.0-test/source");
  const std::string source = get_default_kernel_source();
  EXPECT_EQ(source, (root_ / "lib/modules/6.1.0-test/source").string());
  EXPECT_EQ(get_default_kernel_output(source), source);
  fs::create_directories(root_ / "lib/modules/6.1.0-test/build");
  EXPECT_EQ(get_default_kernel_output(source), (root_ / "lib/modules/6.1.0-test/build").string());

  EXPECT_FALSE(is_inside_docker());
  // A containerd entry in proc/1/cgroup under the root counts as being inside a container; a
  // missing file does not.
  WriteFile(root_ / "proc/1/cgroup", "0::/system.slice/containerd.service\n");
  EXPECT_TRUE(is_inside_docker());
}

TEST(Utils, FindPackageRemovesDuplicateDirectories) {
  EnvGuard guard("PATH");
  const fs::path dir = MakeTempDir("find_package");
  WriteFile(dir / "stub-tool", "#!/bin/sh\n", fs::perms::owner_all);
  WriteFile(dir / "not-executable", "", fs::perms::owner_read);
  const std::string d = dir.string();
  setenv("PATH", ("/usr/bin:" + d + ":/usr/bin::" + d + ":/bin").c_str(), 1);

  EXPECT_TRUE(find_package("stub-tool"));
  // find_package rewrites PATH: the repeated /usr/bin and test directory are dropped, the empty
  // entry stays, and /sbin and /usr/sbin are appended.
  EXPECT_EQ(std::string(getenv("PATH")), "/usr/bin:" + d + "::/bin:/sbin:/usr/sbin");
  // A file without execute permission is not found, and a second call leaves the already cleaned
  // PATH unchanged.
  EXPECT_FALSE(find_package("not-executable"));
  EXPECT_EQ(std::string(getenv("PATH")), "/usr/bin:" + d + "::/bin:/sbin:/usr/sbin");
  EXPECT_EQ(whichBinary("stub-tool"), d + "/stub-tool");

  // With PATH unset, it is set to /bin:/usr/bin:/sbin:/usr/sbin, and sh is found there.
  unsetenv("PATH");
  EXPECT_TRUE(find_package("sh"));
  EXPECT_EQ(std::string(getenv("PATH")), "/bin:/usr/bin:/sbin:/usr/sbin");
  fs::remove_all(dir);
}

TEST(Utils, ProgramsAndGlobs) {
  EXPECT_TRUE(is_program_running("installer_tests"));  // this test program
  EXPECT_FALSE(is_program_running("no-such-program-here"));

  Util utils[] = {{"sh", "dash", false}, {"no-such-util", "no-package", true}};
  // checkUtils fails when any listed tool is missing and sets found on each entry; a null list
  // with count 0 also counts as failure.
  EXPECT_FALSE(checkUtils(utils, 2));
  EXPECT_TRUE(utils[0].found);
  EXPECT_FALSE(utils[1].found);
  EXPECT_TRUE(checkUtils(utils, 1));
  EXPECT_FALSE(checkUtils(nullptr, 0));

  const fs::path dir = MakeTempDir("glob");
  for (const char* name : {"version.txt", "b", "a", "version.json"}) WriteFile(dir / name, "");
  // Matches come back sorted by name, not in creation order.
  EXPECT_EQ(zuglob((dir / "*").string()),
            (std::vector<std::string>{(dir / "a").string(), (dir / "b").string(),
                                      (dir / "version.json").string(),
                                      (dir / "version.txt").string()}));
  EXPECT_TRUE(zuglob((dir / "none*").string()).empty());
  EXPECT_TRUE(is_cudadir_met_version(dir.string()));
  EXPECT_FALSE(is_cudadir_met_version((dir / "a").string()));
  fs::remove_all(dir);
}

TEST(Utils, GetServiceStatusInfoReadsMainPid) {
  EnvGuard guard("PATH");
  const fs::path dir = MakeTempDir("systemctl_stub");
  setenv("PATH", (dir.string() + ":" + getenv("PATH")).c_str(), 1);
  struct Case {
    std::string output;
    int exit_status;
    int pid, status, code;
  };
  const Case cases[] = {
      {"  Main PID: 4321 (code=exited, status=3/NOTIMPLEMENTED)", 0, 4321, 0, 3},
      {"  Active: active (running)\n  Main PID: 77 (quelvan-init)", 0, 0, 0, 99},
      {"Unit quelvanostrel-init@x.service could not be found.", 4, 0, 4, 99},
      {"  Main PID: 99999999999 (code=exited, status=3/NOTIMPLEMENTED)", 0, 0, 0, 3},
  };
  for (const auto& c : cases) {
    // The stub exits 9 unless called as "status <unit>" with this exact unit, so a wrong command
    // line shows up as a failed case.
    WriteFile(dir / "systemctl",
              "#!/bin/sh\n[ \"$1 $2\" = 'status quelvanostrel-init@0.service' ] || exit 9\n"
              "echo '" + c.output + "'\nexit " + std::to_string(c.exit_status) + "\n",
              fs::perms::owner_all);
    // Expected values: pid comes from Main PID only when code=exited follows, and the number after
    // status= goes to code. Other output leaves pid 0 and code at 99, while status takes
    // systemctl's exit status. A pid too large for int gives 0, yet the code is still read.
    int pid = 5, status = 5, code = 99;
    getServiceStatusInfo("quelvanostrel-init@0.service", pid, status, code);
    EXPECT_EQ(pid, c.pid) << c.output;
    EXPECT_EQ(status, c.status) << c.output;
    EXPECT_EQ(code, c.code) << c.output;
  }
  fs::remove_all(dir);
}

TEST(Utils, IsValidImageName) {
  for (const char* name :
       {"ubuntu", "ubuntu:22.04", "library/ubuntu", "quelvan/ostrel-toolkit:4.3.0",
        "registry.example.com:5000/team/app:v1.2", "localhost/a__b.c-d", "a---b", "r/x:_tag",
        "my-registry.io/a/b/c"}) {
    EXPECT_TRUE(isValidImageName(name)) << name;
  }
  const std::string long_tag = "app:" + std::string(129, 't');
  const std::string slow_if_backtracking = std::string(40, 'a') + "!";
  for (const std::string& name :
       {std::string("Ubuntu"), std::string(""), std::string("ubuntu:"), std::string("-abc"),
        std::string("app:tag with space"), std::string("app/"), std::string("/app"),
        std::string("app..b"), std::string("app_"), std::string("-reg.io/app"), long_tag,
        slow_if_backtracking}) {
    EXPECT_FALSE(isValidImageName(name)) << name;
  }
  // A tag of 128 characters is accepted, while long_tag, at 129, is rejected above.
  EXPECT_TRUE(isValidImageName("app:" + std::string(128, 't')));

  testing::internal::CaptureStdout();
  // With true as the second argument, the function prints a fixed trace, compared here exactly.
  isValidImageName("quelvan/app:1.0", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "regex test:1\nmatched is :3\nquelvan/app:1.0\nquelvan/app\n1.0\n");
}

// is_installpath_valid against a tmpfs of known size, mounted in a private mount namespace.
TEST(Utils, IsInstallpathValidChecksTheDeepestExistingDirectory) {
  // Root is needed for unshare and mount; without it the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path dir = MakeTempDir("installpath");
  const fs::path mnt = dir / "mnt";
  fs::create_directories(mnt);
  // A child process keeps the namespace and the mount away from the other tests.
  pid_t pid = fork();
  if (pid == 0) {
    // Making / recursively private keeps the tmpfs mount from propagating outside the child's
    // namespace. Exit 77 tells the parent to skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    // is_installpath_valid reads ./.size, so the child works from dir.
    if (chdir(dir.c_str()) != 0) _exit(78);
    struct Case {
      std::string size;  // content of ./.size, "" for none
      std::string path;
      bool skip;
      uint8_t code;
    };
    // 4096 fits the 1 MiB tmpfs and 2000000 does not. mnt/a/b/c is measured on the tmpfs, its
    // deepest existing directory, not on /tmp. With skip set, the size check is bypassed.
    const Case cases[] = {
        {"4096", mnt.string() + "/a/b/c", false, CODE_SUCCESS},
        {"2000000", mnt.string() + "/a/b/c", false, CODE_NO_SPACE},  // tmpfs, not /tmp
        {"2000000", mnt.string() + "/", false, CODE_NO_SPACE},
        {"2000000", mnt.string() + "/a", true, CODE_SUCCESS},
        {"2000000", "/usr/local/ostrel", false, CODE_TOOLKIT_DIR},
        {"4096", "relative/path", false, CODE_TOOLKIT_DIR},
        {"", mnt.string() + "/a", false, CODE_SUCCESS},  // no size file: check skipped
    };
    int failures = 0;
    for (const auto& c : cases) {
      fs::remove(dir / ".size");
      if (!c.size.empty()) WriteFile(dir / ".size", c.size + "\n");
      uint8_t code = is_installpath_valid(c.path, c.skip);
      if (code != c.code) {
        fprintf(stderr, "%s size %s skip %d: %d, expected %d\n", c.path.c_str(), c.size.c_str(),
                c.skip, code, c.code);
        ++failures;
      }
    }
    _exit(failures ? 1 : 0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  fs::remove_all(dir);
  // Exit 77 comes only from the namespace and mount setup.
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "no mount namespace";
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST(Utils, Md5sumAndFiles) {
  const fs::path dir = MakeTempDir("md5");
  // The single quote in the file name checks that md5sum quotes its path; a missing file gives "".
  WriteFile(dir / "it's a file", "hello\n");
  EXPECT_EQ(md5sum((dir / "it's a file").string()), "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(md5sum((dir / "missing").string()), "");

  // Missing parent directories are created, and each string is written as one line ending in a
  // newline.
  stringToFile({"one", "two"}, (dir / "new/sub/f").string());
  std::string text;
  EXPECT_TRUE(storeFile((dir / "new/sub/f").string(), text));
  EXPECT_EQ(text, "one\ntwo\n");
  EXPECT_TRUE(fileContains((dir / "new/sub/f").string(), "tw"));
  // A needle spanning two lines is not found, though each part is.
  EXPECT_FALSE(fileContains((dir / "new/sub/f").string(), "one\ntwo"));
  EXPECT_TRUE(isNeedleInPayload("/proc/self/status", "Name:"));

  // Returns the topmost missing directory along the path, and "" when the path exists.
  EXPECT_EQ(findNonExistParentDir((dir / "new/x/y").string()), (dir / "new/x").string());
  EXPECT_EQ(findNonExistParentDir((dir / "new/sub").string()), "");
  createDir((dir / "p/q/r/").string());
  EXPECT_TRUE(isDirExists((dir / "p/q/r").string()));
  fs::create_symlink("p/q", dir / "link");
  EXPECT_TRUE(isSymlink((dir / "link").string()));
  // Returns the link text as stored, so a relative target stays relative.
  EXPECT_EQ(getRealPath((dir / "link").string()), "p/q");

  {
    EnvGuard guard("__ZU_PWD");
    setenv("__ZU_PWD", (dir / "p").string().c_str(), 1);
    // Relative paths are resolved against __ZU_PWD with .. normalized; absolute paths pass through
    // unchanged.
    EXPECT_EQ(zu_getabsolute_path("q/../q/r/new"), (dir / "p/q/r/new").string());
    EXPECT_EQ(zu_getabsolute_path("/abs/x"), "/abs/x");
  }

  std::string tmp;
  ASSERT_TRUE(createTmpFile(tmp, 0600));
  EXPECT_EQ(tmp.rfind("/tmp/quelvantmp-", 0), 0u);
  // The given mode is applied exactly, with no group or other bits.
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(tmp);
  fs::remove_all(dir);
}

}  // namespace
