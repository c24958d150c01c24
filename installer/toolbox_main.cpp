// ostrel-toolbox-installer: copies the files shipped beside it into a versioned toolbox directory
// and, when an install location is named, links it as "toolbox". The copy is built in a staging
// directory beside the toolbox directory and renamed into place, so a failed or interrupted run
// leaves the previous toolbox as it was and nothing half-copied.
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "installer/app.h"
#include "installer/codes.h"
#include "installer/utils.h"
#include "report/interrupt.h"
#include "report/stdout_check.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "ostrel-toolbox-installer";
constexpr const char* kToolboxDir = "ostrel-toolbox-1.0.0";
constexpr const char* kInstallerName = "ostrel-toolbox-installer";
constexpr const char* kLinkName = "toolbox";
// Exit status when the link cannot be made or something else is in its way.
constexpr int kLinkFailed = 143;
// The options this program acts on; the others of its mode serve the driver installation.
const std::set<std::string> kTaken = {"install-path", "zuquiet", "help"};

const std::string kVersionedName = std::string("ostrel-") + ostrel_version;

// P with a trailing "/" and, unless its last component already is ostrel-4.3.0, that name added.
std::string versioned_base(std::string p) {
  if (p.back() != '/') p += "/";
  std::vector<char> buf(p.begin(), p.end());
  buf.push_back('\0');
  if (kVersionedName != basename(buf.data())) p += kVersionedName + "/";
  return p;
}

// Entries of dir, hidden ones left out, as full paths in listing order.
std::vector<std::string> list_sources(const std::string& dir) {
  std::vector<std::string> sources;
  DIR* d = opendir(dir.c_str());
  if (!d) return sources;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    sources.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  return sources;
}

int fail(int status) {
  puts("Ostrel Toolbox installation failed.");
  return status;
}

// What one run changed before it installed anything, undone when it stops: its staging
// directory and the directories it made for the base.
struct Undo {
  std::string staging;
  std::string first_created;  // the first directory of the base this run made, "" when none
  std::string base;

  void run() {
    std::error_code ec;
    if (!staging.empty()) fs::remove_all(staging, ec);
    if (first_created.empty()) return;
    // Only directories that stayed empty, from the base up to the first one made.
    for (fs::path dir = fs::path(base).lexically_normal(); ; dir = dir.parent_path()) {
      if (dir.filename().empty()) dir = dir.parent_path();
      if (!fs::remove(dir, ec) || dir == fs::path(first_created) || dir == dir.parent_path()) break;
    }
  }
};

int stopped_by_signal(Undo& undo) {
  undo.run();
  const int sig = report::interruptSignal();
  fprintf(stderr, "%s: interrupted by signal %d (%s); nothing was installed.\n", kProgram, sig, strsignal(sig));
  return 128 + sig;
}

// Puts the staging directory in place of the toolbox directory: swapped in one step where the
// file system can, else the old one moved aside first. The previous toolbox goes last. Returns
// 0 or the errno of the failed step.
int commit(const std::string& staging, const std::string& toolbox) {
  struct stat st;
  if (lstat(toolbox.c_str(), &st) != 0) return rename(staging.c_str(), toolbox.c_str()) == 0 ? 0 : errno;
  std::error_code ec;
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, toolbox.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(staging, ec);
    return 0;
  }
  const std::string old = staging + ".old";
  if (rename(toolbox.c_str(), old.c_str()) != 0) return errno;
  if (rename(staging.c_str(), toolbox.c_str()) != 0) {
    const int err = errno;
    rename(old.c_str(), toolbox.c_str());
    return err;
  }
  fs::remove_all(old, ec);
  return 0;
}

int install(int argc, char** argv) {
  set_umask();
  const char* home_env = getenv("HOME");
  const std::string home = home_env ? home_env : "";
  zu_setlocale();

  App app;
  app.SetApp(argc, argv, "Toolbox");
  app.install_path = "";
  for (CLI::Option* opt : app.get_options())
    if (!kTaken.count(opt->get_single_name())) opt->group("");  // out of the help
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (const CLI::Option* opt : app.get_options())
    if (opt->count() > 0 && !kTaken.count(opt->get_single_name()))
      fprintf(stderr, "%s: ignoring argument '--%s'\n", kProgram, opt->get_single_name().c_str());

  std::string base, link_dir;
  if (!app.install_path.empty()) {
    // A relative location is taken from the current directory so the link target stays valid.
    base = versioned_base(fs::absolute(app.install_path).string());
    link_dir = base;
  } else if (!home.empty()) {
    base = home;
  } else {
    printf("HOME is not set; name the install location with --install-path.\n");
    return -1;
  }
  std::string toolbox = base + (base.back() == '/' ? "" : "/") + kToolboxDir;

  // Installing into the package would copy the package into itself, and the next run would
  // ship that copy; replacing a toolbox directory that holds the package would remove it.
  const std::string package = getCurrentExeDirectory();
  std::error_code ec;
  if (!package.empty() && isPathWithin(toolbox, package)) {
    printf("The install path %s lies inside the package directory %s.\n", base.c_str(), package.c_str());
    return fail(CODE_UNUSABLE_PATH);
  }
  if (!package.empty() && isPathWithin(package, fs::weakly_canonical(toolbox, ec).string())) {
    printf("The package directory %s lies inside the toolbox directory %s, which the installation replaces.\n",
           package.c_str(), toolbox.c_str());
    return fail(CODE_UNUSABLE_PATH);
  }

  Undo undo;
  undo.base = base;
  if (!isDirExists(base)) {
    undo.first_created = findNonExistParentDir(base);
    fs::create_directories(base, ec);
    if (ec) {
      printf("Failed to create install-path: %s\n%s\n", base.c_str(), ec.message().c_str());
      return -1;
    }
  }
  if (access(base.c_str(), W_OK) != 0) {
    printf("Permission denied on install-path: %s\n", base.c_str());
    return -1;
  }
  if (report::interrupted()) return stopped_by_signal(undo);

  // A toolbox directory that is a link to a directory is replaced where the link points.
  if (isSymlink(toolbox) && isDirExists(toolbox)) toolbox = fs::canonical(toolbox, ec).string();
  std::string staging = fs::path(toolbox).parent_path() / ("." + std::string(kToolboxDir) + ".XXXXXX");
  if (!mkdtemp(staging.data())) {
    printf("Failed to create a staging directory beside %s: %s\n", toolbox.c_str(), strerror(errno));
    return fail(CODE_FILE_COPY);
  }
  undo.staging = staging;
  // mkdtemp makes it private; it gets what the toolbox directory has, or the usual 0755.
  struct stat st;
  if (stat(toolbox.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    chmod(staging.c_str(), st.st_mode & 07777);
    [[maybe_unused]] const int owned = chown(staging.c_str(), st.st_uid, st.st_gid);
  } else {
    chmod(staging.c_str(), 0755);
  }

  // The previous toolbox is the start of the new one, so files the package no longer ships or
  // that were added after the installation stay, as when the files were copied over it.
  std::string out;
  int status = 0;
  if (isDirExists(toolbox) &&
      !exec("cp -a " + shell_quote(toolbox + "/.") + " " + shell_quote(staging) + " > /dev/null 2>&1", out, status)) {
    if (report::interrupted()) return stopped_by_signal(undo);
    printf("copy file failed: %s\n", toolbox.c_str());
    undo.run();
    return fail(CODE_FILE_COPY);
  }

  for (const std::string& source : list_sources(package)) {
    if (zu_basename(source).rfind(kInstallerName, 0) == 0) continue;
    if (report::interrupted()) return stopped_by_signal(undo);
    exec("cp -fr " + shell_quote(source) + " " + shell_quote(staging) + " > /dev/null 2>&1", out, status);
    if (report::interrupted()) return stopped_by_signal(undo);
    if (status != 0) {
      printf("copy file failed: %s\n", source.c_str());
      undo.run();
      return fail(CODE_FILE_COPY);
    }
  }

  // The last point where a signal stops the run; from here on the installation completes.
  if (report::interrupted()) return stopped_by_signal(undo);
  if (const int err = commit(staging, toolbox)) {
    printf("Failed to move %s into place as %s: %s\n", staging.c_str(), toolbox.c_str(), strerror(err));
    undo.run();
    return fail(CODE_FILE_COPY);
  }

  std::string location = base + (base.back() == '/' ? "" : "/") + kToolboxDir;
  if (!link_dir.empty()) {
    const std::string link = link_dir + kLinkName;
    if (lstat(link.c_str(), &st) != 0) {
      if (symlink((link_dir + kToolboxDir).c_str(), link.c_str()) != 0) {
        puts("Failed to create symlink.");
        return fail(kLinkFailed);
      }
    } else if (!S_ISLNK(st.st_mode)) {
      puts("File named 'toolbox' already exists and is not a symlink.");
      return fail(kLinkFailed);
    }
    location = link;
  }

  printf("\nOstrel Toolbox installation succeed.\nToolbox is installed in %s\nPlease make sure that\n"
         "- PATH includes %s/bin\n",
         location.c_str(), location.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  report::installInterruptHandlers();
  return report::finishStdout(kProgram, install(argc, argv));
}
