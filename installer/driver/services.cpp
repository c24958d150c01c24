// The systemd unit of the driver: copying its files, enabling and starting it.
#include <sys/stat.h>
#include <unistd.h>

#include "installer/codes.h"
#include "installer/driver/driver_installer.h"
#include "installer/host.h"
#include "installer/logger.h"
#include "installer/process_state.h"

// Files of the unit. A source is looked up through staged(); an absolute destination is mapped
// with host::path, and a relative one is placed under the install prefix. The count 3 passed in
// install_systemd_services must match this array.
const file_trans fts[3] = {
    {"./conf/quelvanostrel-init@.service", "/lib/systemd/system"},
    {"./bin/pci_timeout.sh", "bin"},
    {"./bin/quelvanostrel.sh", "bin"},
};

// text as the replacement part of a sed "s|...|...|" command.
static std::string sed_replacement(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Escapes backslash, the delimiter '|' and '&' (the whole match in sed). Worked example:
    // "/opt/a|b&c" becomes "/opt/a\|b\&c".
    if (c == '\\' || c == '|' || c == '&') out += '\\';
    out += c;
  }
  return out;
}

// Does nothing but warn and succeed under no_systemd. Otherwise it stages conf, passing conf by
// reference, runs sed on the *.service files of whatever path stage leaves there to replace PREFIX
// with the install prefix, and then installs the services; a nonzero staging code is returned
// unchanged.
uint8_t DriverInstaller::PostInstallation() {
  if (config.no_systemd) {
    zulogger::logger(WARNING, "Skip installation of system services.\n");
    return CODE_SUCCESS;
  }
  // The prefix is filled into a staged copy of the unit templates, never into the package's.
  std::string conf = "conf";
  if (isDirExists(conf)) {
    if (uint8_t code = stage("conf", "conf", conf); code != 0) return code;
  }
  std::string cmd = "sed -i " + shell_quote("s|PREFIX|" + sed_replacement(prefix) + "|g") + " " +
                    shell_quote(conf) + "/*.service";
  zulogger::logger(INFO, "%s\n", cmd.c_str());
  // A unit file it could not edit is reported when it is copied.
  std::string out;
  exec(cmd, out);
  zulogger::logger(INFO, "Install system service...\n");
  uint8_t r = install_systemd_services();
  if (r != 0)
    zulogger::logger(WARNING, "Install system service with fail.\n");
  else
    zulogger::logger(INFO, "Install system service succeed.\n");
  return r;
}

// Builds the unit instance name, adding each module whose get_module_status is nonzero. Worked
// example: both modules give the base name + ",vtn_peer_mem_drv,vtnfs". The unit is appended to
// services, and every entry there is installed in order, the first failure ending the loop.
uint8_t DriverInstaller::install_systemd_services() {
  std::string name = "quelvanostrel-init@quelvan";
  if (get_module_status("vtn_peer_mem_drv") != 0) name += ",vtn_peer_mem_drv";
  if (get_module_status("vtnfs") != 0) name += ",vtnfs";
  // An expected_status of -128 turns off the status polling at the end of do_install_service for
  // this unit.
  Service unit{name, fts, 3, -128, 0};
  services.push_back(unit);

  // Inside a container no unit is copied or started; only the timeout script runs, for the one
  // arch and distribution pair checked, and the result is success whatever the script returns.
  if (is_inside_docker()) {
    zulogger::logger(WARNING, "Currently running in a docker environment. \n");
    if (iequals(arch, "aarch64") && iequals(distribution, "Kylin")) {
      std::string script = prefix + "bin/pci_timeout.sh";
      zulogger::logger(INFO, "running %s\n", script.c_str());
      std::string out;
      int status = 0;
      // "2>&1" brings the script's errors into out, so that the failure log shows them.
      if (exec(shell_quote(script) + " 2>&1", out, status, false)) {
        zulogger::logger(INFO, "running %s succeed\n", script.c_str());
      } else {
        zulogger::logger(WARNING, "running %s failed. please check it.\n", script.c_str());
        zulogger::logger(INFO, "pci_timeout.sh:\n%s", out.c_str());
      }
    }
    return CODE_SUCCESS;
  }
  for (const auto& s : services) {
    uint8_t r = do_install_service(s, environment, prefix, arch);
    if (r != 0) {
      zulogger::logger(ERROR, "Install service %s failed: %s\n%s\n", s.name.c_str(), "",
                       code_banner(CODE_SERVICE_INSTALL).c_str());
      return r;
    }
  }
  return CODE_SUCCESS;
}

// Copies each file of the service and records it in installed. A missing staged source fails at
// once with CODE_SERVICE_NOT_FOUND, while a failed copy only warns and skips that file. Unless env
// is 2, it then enables and restarts the unit, records it, and may poll its status.
uint8_t DriverInstaller::do_install_service(Service service, int env, std::string prefix,
                                            std::string /*arch*/) {
  const char* unit = service.name.c_str();
  zulogger::logger(INFO, "Begin installing service: %s ...... \n", unit);
  for (unsigned i = 0; i < service.file_count; ++i) {
    const std::string source = staged(service.files[i].source);
    const std::string destination = service.files[i].destination;
    if (!isFileExists(source)) {
      zulogger::logger(ERROR, "service or bin not existed %s\n%s\n", source.c_str(),
                       code_banner(CODE_SERVICE_NOT_FOUND).c_str());
      return CODE_SERVICE_NOT_FOUND;
    }
    // Worked example: prefix "/opt/qv2/ostrel-4.3.0/" with "bin" gives
    // "/opt/qv2/ostrel-4.3.0//bin", and "/lib/systemd/system" is mapped through host::path.
    std::string dest = destination[0] == '/' ? host::path(destination) : prefix + "/" + destination;
    std::string cmd = "cp -f " + shell_quote(source) + " " + shell_quote(dest) + "  > /dev/null 2>&1";
    zulogger::logger(INFO, "cmd: << %s >>\n", cmd.c_str());
    std::string created;
    if (!isDirExists(dest)) {
      // The topmost missing directory is found before createDir makes it, so that the whole new
      // tree can be recorded for removal. createDir makes cp place the file inside a directory
      // rather than at the path dest itself.
      created = findNonExistParentDir(dest);
      createDir(dest);
    }
    std::string out;
    int status = 0;
    if (!exec(cmd, out, status, false)) {
      zulogger::logger(WARNING, "Install %s failed: %s\n", source.c_str(), out.c_str());
      continue;
    }
    std::vector<FileInfo> records;
    if (!created.empty()) {
      // The tree this run created already holds the copied file, so it supplies the records for
      // both the file and the new directories.
      records = recursiveDir(created);
    } else {
      size_t slash = source.rfind('/');
      // Worked example: source "./bin/pci_timeout.sh" has its last slash at 5, so file is dest +
      // "/pci_timeout.sh".
      std::string file = dest + (slash == std::string::npos ? "/" + source : source.substr(slash));
      records.push_back({"FILE", file, cached_md5(file)});
    }
    for (const auto& f : records) {
      struct stat st;
      if (f.type == "FILE" && stat(f.path.c_str(), &st) == 0)
        chmod(f.path.c_str(), st.st_mode & 07777 & ~0033);
    }
    installed.insert(installed.end(), records.begin(), records.end());
  }
  // With env 2 the files are copied but the unit is neither enabled nor started, and no SERVICE
  // record is written.
  if (env == 2) return CODE_SUCCESS;

  const std::string q = shell_quote(service.name);
  std::string out;
  int status = 0;
  // restart runs only when enable succeeded, and both commands' errors reach out for the log.
  if (!exec("systemctl enable " + q + " 2>&1 && systemctl restart " + q + " 2>&1", out, status, false)) {
    zulogger::logger(ERROR, "Install service %s failed: %s\n%s\n", unit, out.c_str(),
                     code_banner(CODE_SERVICE_INSTALL).c_str());
    return CODE_SERVICE_INSTALL;
  }
  auto& cache = process_state.digests;
  auto it = cache.find(service.name);
  // The digest is taken from the staged first file only on a cache miss. An empty digest is not
  // cached, so it is computed again next time.
  std::string digest = it != cache.end() ? it->second : md5sum(staged(service.files[0].source));
  if (it == cache.end() && !digest.empty()) cache[service.name] = digest;
  installed.push_back({"SERVICE", service.name, digest});

  if (service.expected_status == -128) return CODE_SUCCESS;
  const int attempts = 3;
  // Up to three checks 5 seconds apart. A pid of -1 means the status could not be queried, which
  // ends with success and a warning. A nonzero expected_status needs both the unit and the process
  // status to match, and zero needs unit status 0.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    zulogger::logger(INFO, "Checking service service_status: (%d/%d)\n", attempt, attempts);
    int pid = 0, unit_status = 0, process_status = 0;
    getServiceStatusInfo(service.name, pid, unit_status, process_status);
    if (pid == -1) {
      zulogger::logger(WARNING, "Get service %s service_status failed. please check manually\n", unit);
      return CODE_SUCCESS;
    }
    zulogger::logger(INFO, "pid %d service_status %d pidtstatus %d\n", pid, unit_status, process_status);
    if (service.expected_status != 0) {
      if (unit_status == service.expected_status &&
          process_status == static_cast<int>(service.expected_process_status))
        return CODE_SUCCESS;
      zulogger::logger(WARNING, "Service %s status is %d as expected, but it's process is %d other than %d\n",
                       unit, static_cast<int>(service.expected_status), process_status,
                       static_cast<int>(service.expected_process_status));
    } else {
      if (unit_status == 0) return CODE_SUCCESS;
      zulogger::logger(WARNING, "Service %s start with unexpected status.\n\texpected:%d, actual:%d\n",
                       unit, 0, unit_status);
    }
    sleep(5);
  }
  zulogger::logger(ERROR, "Driver module installation failed. %s\n", code_banner(CODE_MODULE_INSTALL).c_str());
  return CODE_MODULE_INSTALL;
}
