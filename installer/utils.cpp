/*
 * Gathers the installer's helpers for running shell commands, checking and reading files and
 * paths, small string routines, and probing the host (distribution, kernel and OFED sources,
 * secure boot, containers, disk space and services). `exec` is the base that most probes build on:
 * `which`, `ps`, `pgrep`, `md5sum`, `locale -a` and `systemctl status` each run through it, with
 * arguments passed through `shell_quote`. `exec` reads the shared interruption flag from
 * `report::interrupted`, so a command started before an interruption is stopped, while one started
 * after it runs to its end. `find_package` rewrites the process's `PATH`, which every later `exec`
 * and `whichBinary` call then sees. Host files are named through `host::path`, while
 * `/proc/self/exe` is read directly.
 */
#include "installer/utils.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <spawn.h>
#include <langinfo.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with sanitizers; clang
// has no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <sstream>

#include "installer/codes.h"
#include "installer/host.h"
#include "installer/logger.h"
#include "report/atomic_file.h"
#include "report/interrupt.h"

namespace {

// Tried in order by `secure_boot_enabled`; the first of these files that can be read decides the
// answer.
constexpr const char* kSecureBootVars[] = {
    "/sys/firmware/efi/vars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c/data",
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
};
// `mkstemp` overwrites the trailing six X characters in place, so the pattern must keep ending
// with them.
constexpr const char* kTmpPattern = "/tmp/quelvantmp-XXXXXX";
// Appended to `PATH` by `find_package`, so these directories are searched even when the inherited
// `PATH` lacks them.
constexpr const char* kDefaultSearchDirs = "/bin:/usr/bin:/sbin:/usr/sbin";

// When `s` is shorter than `prefix`, `compare` only sees the whole of `s`, which then differs, so
// the result is false; an empty prefix matches every string.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// `dirname` may write into its argument and return a pointer into it, so it gets a terminated
// writable copy, and the result is copied out before `buf` dies; "/a/b/c" gives "/a/b", and "file"
// gives ".".
std::string parent_dir(const std::string& path) {
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  return dirname(buf.data());
}

}  // namespace

// ---- Running commands ------------------------------------------------------------------------

bool exec(const std::string& cmd, std::string& out, int& status, bool merge) {
  // Both outputs are reset first, so a pipe or spawn failure returns false with `status` still -1.
  out.clear();
  status = -1;
  // With `merge` set, the shell itself sends standard error into the captured pipe.
  const std::string line = merge ? cmd + " 2>&1" : cmd;
  // A signal that arrives while the command runs stops it; commands started after one (the
  // cleanup of an interrupted run) run to their end.
  const bool interrupted_before = report::interrupted();
  // `O_CLOEXEC` keeps both pipe ends out of the child, except the write end that `dup2` places on
  // its standard output.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Its own process group, so an interruption can stop the whole command (a shell and the
  // programs it started) at once; standard input is /dev/null because a background group that
  // read the terminal would be stopped instead of failing.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  // A process group of 0 makes the child's pid its group id, which is what `kill(-pid, ...)` below
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  // `posix_spawn` returns an error number instead of setting `errno`; passing `environ` gives the
  // command the current environment, including any `PATH` set by `find_package`.
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copy of the write end, or `read` would never see end-of-file after
  // the command closes its output.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return false;
  }

  bool stopped = false;
  std::chrono::steady_clock::time_point stopped_at;
  // Runs on every pass of both wait loops. The first pass after an interruption sends SIGTERM to
  // the group, and every pass more than 3 s later sends SIGKILL. Nothing happens if the flag was
  // already set when `exec` began.
  auto stop_if_interrupted = [&] {
    if (!stopped && !interrupted_before && report::interrupted()) {
      kill(-pid, SIGTERM);
      stopped = true;
      stopped_at = std::chrono::steady_clock::now();
    } else if (stopped && std::chrono::steady_clock::now() - stopped_at > std::chrono::seconds(3)) {
      kill(-pid, SIGKILL);  // it ignored SIGTERM
    }
  };
  char buf[1024];
  // The loop ends on end-of-file, or on any read error other than EINTR.
  for (bool open = true; open;) {
    stop_if_interrupted();
    struct pollfd p = {fds[0], POLLIN, 0};
    // The 100 ms timeout bounds how long an interruption can go unnoticed while the command is
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;  // timeout or EINTR: look at the flag again
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) open = false;
  }
  close(fds[0]);

  // The output may close before the command ends (a command whose output goes elsewhere). The
  // process descriptor wakes the wait when the command ends; without one it is polled.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  siginfo_t info{};
  for (;;) {
    stop_if_interrupted();
    info.si_pid = 0;
    // `WNOWAIT` reports the exit but leaves the child unreaped, keeping its pid and group id
    // reserved for the group kill below.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
    struct pollfd p = {pidfd, POLLIN, 0};
    if (pidfd >= 0) poll(&p, 1, 100);
    else poll(nullptr, 0, 10);
  }
  if (pidfd >= 0) close(pidfd);
  // The group leader is not reaped yet, so its id cannot name another group: nothing the command
  // started outlives a stopped command.
  if (stopped) kill(-pid, SIGKILL);
  int wstatus = 0;
  // Reaps the child for real, retrying when a signal interrupts the wait.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal failed, with the status a shell reports for it.
  if (WIFSIGNALED(wstatus)) status = 128 + WTERMSIG(wstatus);
  else status = WEXITSTATUS(wstatus);
  // True only for a normal zero exit; a command ended by SIGTERM gets status 128 + 15 = 143 and
  // returns false.
  return WIFEXITED(wstatus) && status == 0;
}

// Both short forms merge standard error into `out`.
bool exec(const std::string& cmd, std::string& out, int& status) {
  return exec(cmd, out, status, true);
}

bool exec(const std::string& cmd, std::string& out) {
  int status = 0;
  return exec(cmd, out, status, true);
}

// Each embedded quote becomes '\'' (close the quotes, an escaped quote, reopen), so `it's` turns
// into `'it'\''s'` and the shell reads it as one literal word.
std::string shell_quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Relies on `which` exiting nonzero when the name is not found; the printed path is thrown away.
bool isToolInstalled(const std::string& name) {
  std::string out;
  return exec("which " + shell_quote(name) + " > /dev/null", out);
}

// True when any `ps aux` line contains `name` as a substring, not only when a process has exactly
// that name.
bool istoolServiceRunning(const std::string& name) {
  std::string out;
  return exec("ps aux | grep -v grep | grep " + shell_quote(name) + " > /dev/null", out);
}

// Only sends SIGTERM; true means the signal was delivered, not that the process has ended.
bool try_kill(pid_t pid) { return kill(pid, SIGTERM) == 0; }

bool try_kill(pid_t pid, std::string& error) {
  if (kill(pid, SIGTERM) == 0) {
    error.clear();
    return true;
  }
  error = strerror(errno);
  return false;
}

bool is_program_running(const std::string& name) {
  std::string out;
  int status = 0;
  // `pgrep` matches against the kernel's process name, which is cut to 15 characters, so the
  // pattern is cut the same way; stderr is kept out of `out`, which must hold only pids.
  exec("pgrep " + shell_quote(name.substr(0, 15)), out, status, false);
  if (status != 0) {
    // pgrep exits 1 when nothing matches; anything else means it could not run.
    if (status != 1) zulogger::logger(INFO, "seeking processing running %s failed\n", name.c_str());
    return false;
  }
  for (const std::string& pid : split(out, '\n')) {
    std::string cmdline;
    // A pid whose `cmdline` can't be read, such as one that already exited, is skipped.
    if (pid.empty() || !storeFile(host::path("/proc/" + pid + "/cmdline"), cmdline)) continue;
    // `cmdline` separates arguments with NUL bytes, so the text before the first NUL is argv[0];
    // its base name must equal `name` exactly, which filters out partial `pgrep` matches.
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (zu_basename(program) == name) {
      zulogger::logger(INFO, "Found running %s: pid:%s\n", name.c_str(), pid.c_str());
      return true;
    }
  }
  return false;
}

// ---- Files and paths -------------------------------------------------------------------------

bool isFileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// `access` checks with the real user and group ids, not the effective ones.
bool isFileExecutes(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool isDirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `lstat` examines the link itself, so a dangling symlink still counts.
bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `path` is made absolute and resolved through any existing symlinks, but `dir` is only normalized
// lexically, so it must already be an absolute, resolved path to match. Components are compared
// whole, so "/opt/ab" is not within "/opt/a".
bool isPathWithin(const std::string& path, const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec || dir.empty()) return false;
  const std::filesystem::path d = std::filesystem::path(dir).lexically_normal();
  auto [end, _] = std::mismatch(d.begin(), d.end(), real.begin(), real.end());
  // "/opt/a/" normalizes to the components "/", "opt", "a" and "", so the mismatch stops at the
  // empty last one, which is accepted.
  return end == d.end() || (std::next(end) == d.end() && end->empty());  // "dir/" as "dir"
}

// The path is cut to 255 characters. Every prefix that ends just before a slash is created in
// turn, and errors such as an existing directory are ignored; "/a/b/c/" makes "/a", "/a/b" and
// "/a/b/c".
void createDir(const std::string& path) {
  std::string p = path.substr(0, 255);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    mkdir(p.substr(0, i).c_str(), 0755);
  }
  if (!p.empty()) mkdir(p.c_str(), 0755);
}

// `mkstemp` creates the file with mode 0600, which `fchmod` then replaces with `mode`; only the
// name is returned, and the descriptor is closed.
bool createTmpFile(std::string& out, mode_t mode) {
  std::string name = kTmpPattern;
  int fd = mkstemp(name.data());
  if (fd < 0) {
    zulogger::logger(INFO, "get temp file failed.\n %s", strerror(errno));
    return false;
  }
  if (fchmod(fd, mode) != 0) {
    zulogger::logger(INFO, "set permissions %04o on file %s failed %s\n", mode, name.c_str(),
                     strerror(errno));
    close(fd);
    return false;
  }
  close(fd);
  out = name;
  return true;
}

std::string getCurrentExeDirectory() {
  // The running program itself, not a host file: never redirected.
  char buf[1024];
  // `readlink` does not add a terminator, so the returned length builds the string; one byte of
  // the buffer is held back.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    zulogger::logger(FATAL, "Failed to get exe path.\n");
    return "";
  }
  return parent_dir(std::string(buf, n));
}

// Unlike `basename(3)`, a trailing slash gives "" rather than the last component: "/usr/bin/ls"
// gives "ls", and "/usr/bin/" gives "".
std::string zu_basename(const std::string& path) {
  if (path.empty() || path.back() == '/') return "";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative path is joined onto the `__ZU_PWD` environment value and canonicalized; when that
// variable is unset, or the path is absolute, it comes back unchanged.
std::string zu_getabsolute_path(const std::string& path) {
  if (path.empty()) return "";
  const char* pwd = getenv("__ZU_PWD");
  if (path[0] == '/' || !pwd) return path;
  const std::filesystem::path joined = std::filesystem::path(pwd) / path;
  std::error_code ec;
  std::filesystem::path normal = std::filesystem::weakly_canonical(joined, ec);
  return ec ? joined.string() : normal.string();
}

// Returns the shortest missing prefix of the absolute path. With cwd "/home" and no "/home/x",
// "x/y" gives "/home/x"; it returns "" when every prefix exists or `getcwd` fails.
std::string findNonExistParentDir(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return "";
    abs = std::string(cwd) + "/" + abs;
  }
  std::string prefix;
  for (const std::string& part : split(abs, '/')) {
    if (part.empty()) continue;
    prefix += "/" + part;
    if (!isFileExists(prefix)) return prefix;
  }
  return "";
}

// Gives the link target as stored, which may be relative and is not resolved further; a path that
// is not a symlink gives "".
std::string getRealPath(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, n);
}

// Strips trailing slashes and whitespace only: "/opt/x/ \n" gives "/opt/x", and "/" alone gives
// "".
std::string getRealPathString(const std::string& s) {
  size_t end = s.find_last_not_of("/ \n\t\r\f\v");
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::vector<std::string> zuglob(const std::string& pattern) {
  std::vector<std::string> matches;
  glob_t g;
  // Zeroing `g` lets `globfree` run safely on every return code.
  memset(&g, 0, sizeof g);
  // `GLOB_TILDE` expands a leading `~` to a home directory; on any error the result is an empty
  // list, after a log line.
  int rc = glob(pattern.c_str(), GLOB_TILDE, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.push_back(g.gl_pathv[i]);
  } else if (rc == GLOB_NOMATCH) {
    zulogger::logger(INFO, "glob for %s matchs nothing.\n", pattern.c_str());
  } else if (rc == GLOB_ABORTED) {
    zulogger::logger(WARNING, "glob for %s read error\n", pattern.c_str());
  } else if (rc == GLOB_NOSPACE) {
    zulogger::logger(WARNING, "glob for %s oom\n", pattern.c_str());
  } else {
    zulogger::logger(WARNING, "glob() failed with return_value %d", rc);
  }
  globfree(&g);
  return matches;
}

// True when `dir` holds any entry matching `version.*`.
bool is_cudadir_met_version(const std::string& dir) { return !zuglob(dir + "/version.*").empty(); }

// Returns the first `PATH` entry holding a file of that name, checking only that it exists, not
// that it is executable; returns "" when `PATH` is unset.
std::string whichBinary(const std::string& name) {
  const char* path = getenv("PATH");
  if (!path) return "";
  for (const std::string& dir : split(path, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (isFileExists(candidate)) return candidate;
  }
  return "";
}

// Has a process-wide effect: `PATH` becomes the old entries followed by the default directories,
// with later duplicates removed and first-seen order kept.
bool find_package(const std::string& name) {
  const char* current = getenv("PATH");
  std::vector<std::string> dirs =
      split(current ? std::string(current) + ":" + kDefaultSearchDirs : kDefaultSearchDirs, ':');
  remove_duplicated(dirs);
  setenv("PATH", join(dirs, ':').c_str(), 1);
  for (const std::string& dir : dirs) {
    if (!dir.empty() && isDirExists(dir) && isFileExecutes(dir + "/" + name)) return true;
  }
  return false;
}

// Sets `found` on every entry and logs each missing one; returns true only when all are found,
// which includes a count of zero.
bool checkUtils(Util* utils, size_t count) {
  if (!utils) return false;
  bool all = true;
  for (size_t i = 0; i < count; ++i) {
    Util& u = utils[i];
    u.found = find_package(u.name);
    if (u.found) {
      zulogger::logger(INFO, "found system utility '%s'\n", u.name);
    } else {
      zulogger::logger(ERROR,
                       "Unable to find the system utility '%s'; please make sure you have the "
                       "package '%s' installed.  If you do have '%s' installed, then please check "
                       "that '%s' is in your PATH.\n",
                       u.name, u.package, u.package, u.name);
      all = false;
    }
  }
  return all;
}

uint64_t available_space(const std::string& path) {
  struct statvfs vfs;
  // The maximum value marks failure for callers such as `is_space_fit`, which compare against it.
  if (statvfs(path.c_str(), &vfs) != 0) return std::numeric_limits<uint64_t>::max();
  // Counts the blocks free to unprivileged users times the fragment size; 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// ---- Reading and writing text ----------------------------------------------------------------

bool cachedFile(const std::string& path, std::string& out) {
  // Binary mode keeps line endings untouched, and the whole file is copied through the stream
  // buffer.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    zulogger::logger(FATAL, "Failed to open %s\n", path.c_str());
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// `out` is cleared only after the open succeeds, so an open failure leaves the caller's string as
// it was.
bool storeFile(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    zulogger::logger(FATAL, "Failed to open %s\n", path.c_str());
    return false;
  }
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // `fread` returns 0 both at end-of-file and on error, so `ferror` tells the two apart.
  bool ok = !ferror(f);
  fclose(f);
  if (!ok) zulogger::logger(FATAL, "Error reading file %s\n", path.c_str());
  return ok;
}

bool stringToFile(const std::vector<std::string>& lines, const std::string& path) {
  // The parent directory is created first, because the write below needs it to exist.
  const std::string dir = parent_dir(path);
  if (!isDirExists(dir)) createDir(dir);
  std::string text;
  // Each line gets its own newline, so an empty vector writes an empty file.
  for (const std::string& line : lines) text += line + "\n";
  // Truncating path in place would lose the old content on a full disk.
  std::string error;
  if (report::writeFileAtomically(path, text, &error)) return true;
  zulogger::logger(ERROR, "%s\n", error.c_str());
  return false;
}

namespace {
// Searches line by line, so a needle that contains a newline never matches.
bool any_line_contains(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}
}  // namespace

bool fileContains(const std::string& path, const std::string& needle) {
  std::string text;
  return storeFile(path, text) && any_line_contains(text, needle);
}

bool isNeedleInPayload(const std::string& path, const std::string& needle) {
  std::string text;
  // Paths under `/proc` are read with the stdio loop, and all others through the stream reader.
  bool ok = starts_with(path, "/proc") ? storeFile(path, text) : cachedFile(path, text);
  return ok && any_line_contains(text, needle);
}

// A single read of at most 1024 bytes; longer input is cut, and end-of-file or an error gives "".
std::string cachedSelector() {
  char buf[1024];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : "";
}

std::string md5sum(const std::string& path) {
  if (!isFileExists(path)) return "";
  std::string out;
  int status = 0;
  // The command line already contains `2>&1`, so error text still lands in `out` for the log.
  if (!exec("md5sum " + shell_quote(path) + " 2>&1", out, status, false)) {
    zulogger::logger(WARNING, "MD5 for %s failed: %d ctx: %s\n", path.c_str(), status, out.c_str());
    return "";
  }
  // `md5sum` prints the digest, then a space and the file name; the text before the first space is
  // the digest.
  size_t blank = out.find(' ');
  if (blank == std::string::npos) {
    zulogger::logger(WARNING, "md5sum for %s: %s\n", path.c_str(), out.c_str());
    return "";
  }
  return out.substr(0, blank);
}

// ---- Strings ---------------------------------------------------------------------------------

std::vector<std::string> split(const std::string& s, char ch) {
  // `getline` yields inner and leading empty pieces but drops an empty one after a trailing
  // delimiter: "a::b:" gives {"a", "", "b"}, and "" gives no pieces.
  std::vector<std::string> pieces;
  std::istringstream in(s);
  std::string piece;
  while (std::getline(in, piece, ch)) pieces.push_back(piece);
  return pieces;
}

std::string join(const std::vector<std::string>& list, char ch) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    // A NUL `ch` means no separator, so the pieces are simply joined end to end.
    if (i > 0 && ch != '\0') out += ch;
    out += list[i];
  }
  return out;
}

void trim(std::string& s) {
  size_t begin = 0;
  while (begin < s.size() && isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  size_t end = s.size();
  while (end > begin && isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  s = s.substr(begin, end - begin);
}

// `mode` 'l' trims the front, 't' the back, and 'a' both; any other mode leaves `s` unchanged, and
// the buffer is edited in place.
char* trim_space(char* s, char mode) {
  if (!s) return s;
  if (mode == 'l' || mode == 'a') {
    char* p = s;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    // `memmove` is needed because the source and destination overlap; the length includes the
    // terminator.
    memmove(s, p, strlen(p) + 1);
  }
  if (mode == 't' || mode == 'a') {
    size_t len = strnlen(s, 128);
    while (len > 0 && isspace(static_cast<unsigned char>(s[len - 1]))) s[--len] = '\0';
  }
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `s` is a prefix of any item, so "ins" matches "install", and an empty `s` matches any
// non-empty list.
bool validString(const std::string& s, const std::vector<std::string>& list) {
  for (const std::string& item : list)
    if (starts_with(item, s)) return true;
  return false;
}

// Folds only ASCII letters, whatever the locale, as do `iequals` and `str_to_upper`.
char asciitolower(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciitolower(a[i]) != asciitolower(b[i])) return false;
  return true;
}

std::string str_to_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  return s;
}

// Keeps the first copy of each string, in its original order; the kept strings are moved out of
// `list`.
void remove_duplicated(std::vector<std::string>& list) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (std::string& item : list)
    if (seen.insert(item).second) kept.push_back(std::move(item));
  list = std::move(kept);
}

std::string getArch() { return "x86_64"; }

bool isValidImageName(const std::string& name, bool verbose) {
  // Registry host[:port]/, then path components of lower-case letters and digits joined by
  // ".", "_", "__" or a run of "-", then an optional ":tag". Each separator must be followed by
  // letters or digits, which keeps the match linear on long invalid names.
  static const std::regex pattern(
      "^((?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])"
      "(?:(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))+)?(?::[0-9]+)?\\/)?"
      "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*"
      "(?:\\/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      "(?::([a-zA-Z0-9_][a-zA-Z0-9_.-]{0,127}))?$");
  std::smatch m;
  // `m` holds three groups on a match (the whole name, the part before the tag, and the tag, which
  // is empty when absent) and none otherwise.
  bool matched = std::regex_match(name, m, pattern);
  if (verbose) {
    printf("regex test:%d\n", matched ? 1 : 0);
    printf("matched is :%lu\n", static_cast<unsigned long>(m.size()));
    for (const auto& group : m) printf("%s\n", group.str().c_str());
  }
  return matched;
}

// ---- Environment and system ------------------------------------------------------------------

void set_umask() { umask(022); }

// Tries each name from `locale -a` that ends in a UTF-8 spelling, and keeps the first one whose
// codeset reports "UTF-8". Only `LC_CTYPE` changes, and a name that sets but reports another
// codeset stays in effect while the loop goes on.
bool zu_setlocale() {
  std::string out;
  if (!exec("locale -a", out)) return false;
  for (const std::string& name : split(out, '\n')) {
    if (!ends_with(name, "UTF-8") && !ends_with(name, "utf-8") && !ends_with(name, "utf8")) continue;
    if (!setlocale(LC_CTYPE, name.c_str())) continue;
    if (strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
      zulogger::logger(INFO, "Set character type %s.\n", name.c_str());
      return true;
    }
  }
  return false;
}

bool is_inside_docker() {
  auto contains = [](const char* file, const char* needle) {
    const std::string path = host::path(file);
    return isFileExists(path) && fileContains(path, needle);
  };
  // Checks in order: the container names in the cgroup files of this process and of pid 1, then
  // the `/.dockerenv` marker file.
  return contains("/proc/self/cgroup", "docker") || contains("/proc/1/cgroup", "docker") ||
         contains("/proc/1/cgroup", "containerd") || isFileExists(host::path("/.dockerenv"));
}

// Returns 0 or 1 from the lowest bit of the last byte of the first readable file, otherwise a
// negative error from the last failure: a read error without `errno` gives -EIO, and an empty file
// gives -5. If the first file is missing and the second ends in 0x01, the result is 1.
int secure_boot_enabled() {
  int result = -ENOENT;
  for (const char* var : kSecureBootVars) {
    FILE* f = fopen(host::path(var).c_str(), "rb");
    if (!f) {
      result = -errno;
      continue;
    }
    int c, last = EOF;
    while ((c = fgetc(f)) != EOF) last = c;
    if (ferror(f))
      result = -(errno ? errno : EIO);
    else if (last == EOF)
      result = -5;
    else
      result = last & 1;
    fclose(f);
    if (result >= 0) return result;
  }
  return result;
}

// Fields keep their old values when the file can't be read or a key is missing; all double quotes
// are removed, so VERSION_ID="9" gives 9.
void getDistribution(DistributionInfo& info) {
  std::string text;
  if (!cachedFile(host::path("/etc/os-release"), text)) return;
  auto unquoted = [](std::string v) {
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    return v;
  };
  for (const std::string& line : split(text, '\n')) {
    if (starts_with(line, "VERSION_ID="))
      info.version_id = unquoted(line.substr(11));
    else if (starts_with(line, "ID="))
      info.id = unquoted(line.substr(3));
  }
}

std::string get_default_kernel_source() {
  const std::string r = host::kernel_release();
  // Candidates are tried in this order; the host-mapped form of the first existing one is
  // returned.
  for (const std::string& dir : {"/lib/modules/" + r + "/source", "/lib/modules/" + r + "/build",
                                 "/usr/src/kernels/" + r, "/usr/src/linux-headers-" + r,
                                 std::string("/usr/src/linux")}) {
    if (isDirExists(host::path(dir))) return host::path(dir);
  }
  zulogger::logger(WARNING, "Get kernel source of running kernel:%s failed.\n", r.c_str());
  return "";
}

std::string get_default_kernel_output(const std::string& source) {
  const std::string r = host::kernel_release();
  const std::string build = host::path("/lib/modules/" + r + "/build");
  // Only when `source` is exactly the module tree's source directory and a build directory exists
  // does output go to `build`; otherwise output equals `source`.
  if (source == host::path("/lib/modules/" + r + "/source") && isDirExists(build)) return build;
  return source;
}

bool get_ofed_source_path(std::string& out) {
  const std::string m = host::machine(), r = host::kernel_release();
  // Tried in this order; `out` is set only when one exists, and its host-mapped form is stored.
  for (const std::string& dir :
       {"/usr/src/ofa_kernel/" + m + "/" + r, "/usr/src/ofa_kernel/" + r,
        std::string("/usr/src/ofa_kernel/default"), std::string("/var/lib/dkms/mlnx-ofed-kernel")}) {
    if (isDirExists(host::path(dir))) {
      out = host::path(dir);
      return true;
    }
  }
  zulogger::logger(ERROR, "Cannot find OFED source path.\n");
  return false;
}

// ---- Disk space and services -----------------------------------------------------------------

long get_required_space(std::string& message) {
  // Reads the first line of `.size` in the current directory. `strtol` turns text that isn't
  // numeric into 0, and a file holding -1 can't be told apart from a failure.
  char cwd[4096];
  const std::string path = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/.size";
  if (!isFileExists(path)) {
    message = path + " size file not exist.";
    return -1;
  }
  std::string text;
  std::ifstream in(path);
  if (!in || !std::getline(in, text)) {
    message = path + " read size file failed.";
    return -1;
  }
  return strtol(text.c_str(), nullptr, 10);
}

// Returns 0 when the space fits, 1 when it doesn't, and -1 when either amount is unknown. Other
// negative requirements count as fitting, and the strict `<` makes an exact tie fail: 2048
// required with 2048 available gives 1.
int is_space_fit(const std::string& dir) {
  std::string message;
  long required = get_required_space(message);
  if (required == -1) {
    zulogger::logger(WARNING, "get required space failed: %s", message.c_str());
    return -1;
  }
  uint64_t available = available_space(dir);
  if (available == std::numeric_limits<uint64_t>::max()) {
    zulogger::logger(WARNING, "check available space failed");
    return -1;
  }
  if (required < 0 || static_cast<uint64_t>(required) < available) {
    zulogger::logger(INFO, "space enough to install toolkit. Required:%ld KB, available:%ld kB\n",
                     required / 1024, static_cast<long>(available / 1024));
    return 0;
  }
  zulogger::logger(ERROR, "space not enough to install toolkit. Required:%ld KB, available:%ld KB\n",
                   required / 1024, static_cast<long>(available / 1024));
  return 1;
}

uint8_t is_installpath_valid(const std::string& path, bool skipSpaceCheck) {
  if (path == "/usr/local/ostrel") {
    zulogger::logger(ERROR, "Cannot install toolkit in /usr/local/ostrel.\n%s\n",
                     code_banner(CODE_TOOLKIT_DIR).c_str());
    return CODE_TOOLKIT_DIR;
  }
  if (path.empty() || path[0] != '/') {
    zulogger::logger(ERROR, "Toolkit location must be an absolute path.\n%s\n",
                     code_banner(CODE_TOOLKIT_DIR).c_str());
    return CODE_TOOLKIT_DIR;
  }
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // Space is measured on the deepest existing ancestor: for "/opt/a/b" with "/opt" present and
  // "/opt/a" missing, the missing prefix is "/opt/a", so "/opt" is checked.
  const std::string missing = findNonExistParentDir(p);
  const std::string dir = missing.empty() ? p : parent_dir(missing);
  if (skipSpaceCheck) {
    zulogger::logger(INFO, "skip space check.\n");
    return CODE_SUCCESS;
  }
  // An unknown amount of space (-1) is treated as success, not as failure.
  switch (is_space_fit(dir)) {
    case 0:
      zulogger::logger(INFO, "space check passed.\n");
      return CODE_SUCCESS;
    case 1:
      zulogger::logger(ERROR, "space check failed.\n");
      return CODE_NO_SPACE;
    default:
      zulogger::logger(INFO, "skip space check.\n");
      return CODE_SUCCESS;
  }
}

// After the command runs, `pid` is 0 unless a "Main PID" line is parsed; `code` changes only on a
// successful parse, and `status` is the exit status of `systemctl`.
void getServiceStatusInfo(const std::string& unit, int& pid, int& status, int& code) {
  pid = -1;
  std::string out;
  exec("systemctl status " + shell_quote(unit), out, status);
  pid = 0;
  if (status != 0) {
    zulogger::logger(ERROR, "systemctl status %s failed, status:%d, output:%s\n", unit.c_str(), status,
                     out.c_str());
    return;
  }
  main_pid_from_status(out, pid, code);
}

namespace {

// Matches "Main PID: N (code=WORD, status=M/WORD)" at text[at]; N and M are decimal, WORD letters
// and digits. Gives the positions of N and M.
bool main_pid_at(const std::string& text, size_t at, size_t& pid, size_t& pid_end, size_t& status,
                 size_t& status_end) {
  // `literal` advances `i` only on a match, and `run` needs at least one character, so `i` never
  // passes the end of `text` and `compare` never gets an out-of-range start. For "Main PID: 123
  // (code=exited, status=0/SUCCESS)", the pid spans [10, 13) and the status spans [35, 36).
  size_t i = at;
  const auto literal = [&](const char* word) {
    const size_t n = strlen(word);
    if (text.compare(i, n, word) != 0) return false;
    i += n;
    return true;
  };
  const auto run = [&](bool letters) {
    const size_t start = i;
    while (i < text.size()) {
      const char c = text[i];
      const bool digit = c >= '0' && c <= '9';
      if (!(digit || (letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))))) break;
      ++i;
    }
    return i > start;
  };
  if (!literal("Main PID: ")) return false;
  pid = i;
  if (!run(false)) return false;
  pid_end = i;
  if (!literal(" (code=") || !run(true) || !literal(", status=")) return false;
  status = i;
  if (!run(false)) return false;
  status_end = i;
  return literal("/") && run(true) && literal(")");
}

}  // namespace

bool main_pid_from_status(const std::string& text, int& pid, int& code) {
  // By hand rather than with std::regex, whose recursion per character overflows the stack on a
  // long run of digits (service output can put anything into the status text).
  for (size_t at = text.find("Main PID: "); at != std::string::npos;
       at = text.find("Main PID: ", at + 1)) {
    size_t p = 0, p_end = 0, s = 0, s_end = 0;
    if (!main_pid_at(text, at, p, p_end, s, s_end)) continue;
    // from_chars leaves a number too large for an int unset instead of throwing.
    std::from_chars(text.data() + p, text.data() + p_end, pid);
    std::from_chars(text.data() + s, text.data() + s_end, code);
    return true;
  }
  return false;
}
