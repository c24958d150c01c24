// The second phase: firmware, the kernel modules (through DKMS or built here directly, signed
// when required, copied into the module tree and loaded), then the driver utilities.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "installer/codes.h"
#include "installer/driver/driver_installer.h"
#include "installer/host.h"
#include "installer/logger.h"
#include "installer/process_state.h"
#include "report/interrupt.h"

namespace {

// Drop-in directory that keeps the driver out of the initial RAM disk; it is made and recorded
// only when missing.
const char* const dracut_dir = "/etc/dracut.conf.d";
// File name of the make output, placed in the staging directory; each build overwrites it.
const char* const build_log = ".build_driver";

// Passes exec's exit status back so that callers can put it in their error messages.
bool run(const std::string& cmd, std::string& out, int& status) {
  return exec(cmd, out, status, false);
}

}  // namespace

// Turns vGPU off when its conftest fails, chooses DKMS or the direct build, and builds and signs
// the new modules. Only then does it remove the previous installation and recreate the prefix. The
// dracut setting, firmware, vGPU dependencies, module installation and loading, and utilities
// follow; the first nonzero code ends the run.
uint8_t DriverInstaller::StartInstallation() {
  const bool vgpu_ok = is_vgpu_kvm_supported();
  zulogger::logger(INFO, "is_vgpu_kvm_support:%d\n", vgpu_ok ? 1 : 0);
  // With config.vgpu off, the dkms.conf edit and the make lines of the direct build both leave out
  // VGPU_ENABLE=1.
  if (!vgpu_ok && config.vgpu) {
    zulogger::logger(ERROR, "VGPU is not support on your system. Installing without vgpu support.\n");
    config.vgpu = false;
  }

  bool dkms = false;
  // An explicit disable_dkms wins; otherwise DKMS is used only when its binary is found and
  // environment is not 2.
  if (options.disable_dkms) {
    zulogger::logger(INFO, "dkms not installed or in side docker. manually build driver. disable_dkms:%d\n", 1);
  } else if (!whichBinary("dkms").empty() && environment != 2) {
    zulogger::logger(INFO, "dkms installed and not in docker. use dkms to build driver. disable_dkms:%d\n", 0);
    dkms = true;
  } else {
    zulogger::logger(INFO, "dkms not installed or in side docker. manually build driver. disable_dkms:%d\n", 0);
  }

  // The new modules are built (and signed) before anything of the previous installation is
  // touched: a failed build leaves that installation loaded and its record unchanged.
  uint8_t code = dkms ? dkms_prebuild() : build_driver_modules();
  // Nothing has been removed yet, so previous_removed stays false and the entry deletes only the
  // directories made for the new prefix.
  if (code != 0) return code;
  // After a signal the previous installation stays; the entry reports the interruption.
  if (report::interrupted()) return CODE_UNKNOWN;
  if ((code = UninstallOstrel()) != 0) return code;
  // From here on the entry writes the record even after a failure.
  previous_removed = true;
  process_state.digests.clear();
  // The removal takes away an emptied prefix of the same path.
  if ((code = make_prefix()) != 0) return code;

  // Keep the driver out of the initial RAM disk.
  if (!whichBinary("dracut").empty()) {
    // The directory is recorded as DIR only when created here, so an existing one is not listed.
    const std::string dir = host::path(dracut_dir);
    if (!isDirExists(dir)) {
      createDir(dir);
      installed.push_back({"DIR", dir, ""});
    }
    const std::string file = dir + "/quelvan.conf";
    // Appended with >>, so any line already in the file stays and the new one follows it.
    const std::string cmd = "echo 'omit_drivers+=\" quelvan \"' >> " + shell_quote(file);
    std::string out;
    int status = 0;
    // A failure is only logged; the installation goes on and the file is not recorded.
    if (!run(cmd + " 2>&1", out, status)) {
      zulogger::logger(FATAL, "Add dracut configuration failed. Quelvan driver might be added into initrd.\n");
      zulogger::logger(ERROR, "command:%s : error code: %d --> error message: %s\n", cmd.c_str(), status,
                       out.c_str());
    } else {
      installed.push_back({"FILE", file, md5sum(file)});
    }
  }

  // The firmware goes in after the previous installation is removed and before any module is
  // loaded.
  if ((code = install_fw()) != 0) return code;
  if (config.vgpu) {
    zulogger::logger(INFO, "Quelvan with VGPU depend on module :%s %s %s\n", "vfio", "kvm", "mdev");
    // The results of these loads are not checked.
    for (const char* name : {"vfio", "kvm", "mdev"}) do_modprobe_module(name, "");
  }
  // The utilities are installed only when the module step returned 0.
  code = dkms ? dkms_support() : install_driver_modules();
  return code == 0 ? install_driver_utils() : code;
}

bool DriverInstaller::is_vgpu_kvm_supported() {
  std::string out;
  // True when the vgpu_kvm_sanity_check conftest passes with VGPU_ENABLE=1; its output is
  // discarded.
  return run_conftest(config, options, "vgpu_kvm_sanity_check", out, "VGPU_ENABLE=1");
}

// Runs the direct way's two steps in one call; a build failure skips the installation.
uint8_t DriverInstaller::install_driver() {
  uint8_t code = build_driver_modules();
  return code != 0 ? code : install_driver_modules();
}

namespace {

// A module of the direct way: its name and its directory below the module sources.
struct Module {
  std::string name;
  // Appended to the staged source root. It is empty for the main module, which is built in the
  // root itself.
  std::string dir;
};

}  // namespace

// The companions to build: vtnfs where the NVMe driver offers its hook, vtn_peer_mem_drv where
// an OFED stack is installed and loaded.
static std::vector<Module> companions(DriverInstaller& d, bool building) {
  // Called once for building and once for installing. building only adds log lines, so both calls
  // give the same list as long as the checked conditions stay the same.
  std::vector<Module> out;
  if (!d.config.disable_vtnfs && d.isNVMESupportGDS()) {
    if (building) zulogger::logger(INFO, "Building vtnfs...\n");
    out.push_back({"vtnfs", "/vtn_fs"});
  } else if (building) {
    zulogger::logger(INFO, "Skip vtnfs install ...... \n");
  }
  if (!d.config.disable_vtn_peer_mem_drv && d.check_is_ofed_installed() && d.get_module_status("ib_core") < 0) {
    if (building) zulogger::logger(INFO, "Building vtn_peer_mem_drv...\n");
    out.push_back({"vtn_peer_mem_drv", "/vtn_peer_mem"});
  } else if (building) {
    zulogger::logger(INFO, "Skip vtn_peer_mem_drv manual build and install ...... \n");
  }
  return out;
}

uint8_t DriverInstaller::build_driver_modules() {
  std::string source;
  if (uint8_t code = staged_kernel_sources(source); code != 0) return code;
  zulogger::logger(INFO, "Building %s\n", config.module_name.c_str());
  // The main module is built first; the first failure stops the loop and leaves the modules before
  // it built.
  std::vector<Module> modules = {{config.module_name, ""}};
  for (const Module& m : companions(*this, true)) modules.push_back(m);
  for (const Module& m : modules) {
    if (uint8_t code = build_module(m.name, source + m.dir); code != 0) {
      zulogger::logger(ERROR, "install_driver not properly. %s: %d\n", m.name.c_str(), code);
      return code;
    }
  }
  // Saved at once: a later failure must not lose the pair the modules are signed with.
  if (config.sign_module && options.key_pair_generated) save_module_sign_key();
  return CODE_SUCCESS;
}

uint8_t DriverInstaller::install_driver_modules() {
  std::string source;
  if (uint8_t code = staged_kernel_sources(source); code != 0) return code;
  const std::string& main = config.module_name;
  // The main module is installed and loaded, and its result decides how the companions are
  // treated.
  uint8_t a = install_module(main, source, false);
  // Set only when signing is on and the kernel refused the signature. This is the one main-module
  // failure after which the companions are still installed.
  const bool unverified = a == CODE_SIGN_MODULE_FILE && config.sign_module;
  if (a != 0) {
    zulogger::logger(ERROR, "install_driver not properly. %s: %d\n", main.c_str(), a);
    // Any other failure of the main module returns before a companion is touched.
    if (!unverified) {
      zulogger::logger(ERROR, "Load kernel module %s failed.\n%s\n", main.c_str(),
                       "----------------------------------  ERROR CODE (status)  ----------------------------------");
      return a;
    }
    zulogger::logger(ERROR, "Load signed kernel module %s failed, possibly because the kernel does not trust the key.\n%s\n",
                     main.c_str(), code_banner(CODE_SIGN_MODULE_FILE).c_str());
  }

  // Companions: after a refused signature they are only installed. A companion's failure is
  // kept even when a later companion succeeds.
  for (const Module& m : companions(*this, false)) {
    if (unverified && m.name == "vtn_peer_mem_drv")
      zulogger::logger(ERROR, "Module loading failed due to unverified signature.\n%s\n",
                       code_banner(CODE_SIGN_MODULE_FILE).c_str());
    // After a refused signature skip_load is set, so each companion is copied and run through
    // depmod but not loaded.
    uint8_t r = install_module(m.name, source + m.dir, unverified);
    // Example: vtnfs fails with an insertion code and vtn_peer_mem_drv succeeds, so a keeps the
    // vtnfs code. With unverified set, a keeps CODE_SIGN_MODULE_FILE whatever the companions
    // return.
    if (!unverified && a == 0) a = r;
  }

  // Logged whether or not the installation succeeded; the enrollment note appears only when this
  // run generated the key pair.
  if (config.sign_module) {
    if (options.key_pair_generated)
      zulogger::logger(RECORD, "The key pair is generated. In order to load driver module. Please enroll public key first.\n");
    zulogger::logger(INFO, "Module is signed by:\n\tPrivate Key:%s\n\tPublic Key: %s\n\n",
                     options.module_signing_secret_key.c_str(), options.module_signing_public_key.c_str());
  }
  return a;
}

uint8_t DriverInstaller::build_module(const std::string& name, const std::string& source_dir) {
  const std::string extra = config.vgpu ? " VGPU_ENABLE=1 " : " ";
  // The build log lies in the staging directory, beside the sources.
  const std::string log = (staging.path.empty() ? std::string(".") : staging.path) + "/" + build_log;
  std::string cmd = "make -C " + shell_quote(source_dir) + extra;
  // Only vtn_peer_mem_drv needs the OFED sources; without their path, make is never run.
  if (name == "vtn_peer_mem_drv") {
    std::string ofed;
    if (!get_ofed_source_path(ofed)) {
      zulogger::logger(ERROR, "Failed to build driver.\n%s\n", code_banner(CODE_MODULE_COMPILE).c_str());
      return CODE_MODULE_COMPILE;
    }
    cmd += " OFA_KERNEL=" + shell_quote(ofed);
    cmd += " > " + shell_quote(log) + " 2>&1";
    zulogger::logger(INFO, "manual compile VTN_PEER_MEM_DRV: cmd :%s\n", cmd.c_str());
  } else {
    cmd += " > " + shell_quote(log) + " 2>&1";
  }

  zulogger::logger(INFO, "Start to build driver: %s\n", name.c_str());
  std::string out;
  int status = 0;
  const bool built = run(cmd, out, status);
  // Read back whatever make's result was, replacing out so that the logged output is the log's
  // text.
  cachedFile(log, out);
  zulogger::logger(INFO, "cmd: %s, output: %s\n", cmd.c_str(), out.c_str());
  if (!built) {
    zulogger::logger(ERROR, "Failed to build driver.\n%s\n", code_banner(CODE_MODULE_COMPILE).c_str());
    return CODE_MODULE_COMPILE;
  }

  // make is expected to leave name.ko in the source directory, where signing and install_module
  // find it.
  const std::string module = source_dir + "/" + name + ".ko";
  if (config.sign_module) {
    zulogger::logger(INFO, "do sign module\n");
    // The signing code is returned as it is rather than as CODE_SIGN_MODULE.
    if (uint8_t r = do_sign_module(module); r != 0) {
      zulogger::logger(ERROR, "sign module failed: %s\n%s\n", module.c_str(),
                       code_banner(CODE_SIGN_MODULE).c_str());
      return r;
    }
  }
  return CODE_SUCCESS;
}

uint8_t DriverInstaller::install_module(const std::string& name, const std::string& source_dir,
                                        bool skip_load) {
  const std::string running = host::kernel_release();
  const std::string module = source_dir + "/" + name + ".ko";
  std::string out;
  int status = 0;
  zulogger::logger(INFO, "Start to install driver: %s\n", name.c_str());
  // The module tree of the configured kernel, mapped through host::path. The trailing slash lets
  // file below be dest plus the file name.
  const std::string dest = host::path("/lib/modules/" + config.kernel_version + "/kernel/drivers/misc/");
  // A directory that cannot be made shows up as a failed copy.
  if (!isDirExists(dest)) createDir(dest);
  const std::string copy = "cp -f " + shell_quote(module) + " " + shell_quote(dest) + "   > /dev/null 2>&1";
  if (!run(copy, out, status)) {
    zulogger::logger(ERROR, "Failed to install driver in %s.\n%s\n%s\n", dest.c_str(), copy.c_str(),
                     code_banner(CODE_MODULE_INSTALL).c_str());
    return CODE_MODULE_INSTALL;
  }
  const std::string file = dest + name + ".ko";
  // Recorded right after the copy, before depmod or loading can fail, so the record names the file
  // either way.
  installed.push_back({"FILE", file, cached_md5(file)});

  // The dependency lists of the kernel the module was installed for, which need not be the
  // running one.
  if (!run("depmod " + shell_quote(config.kernel_version) + " 2>&1", out, status)) {
    zulogger::logger(ERROR, "Failed to depmod, modprobe/modinfo might cant find %s:\n%s\n%s\n",
                     config.module_name.c_str(), out.c_str(), code_banner(CODE_DEPENDENCY_MODULE).c_str());
    return CODE_DEPENDENCY_MODULE;
  }
  // Set only after a refused signature of the main module; the companion stays installed and the
  // call counts as a success.
  if (skip_load) {
    zulogger::logger(INFO, "Skip load module %s\n", name.c_str());
    return CODE_SUCCESS;
  }
  // Checked after the copy and depmod, so the files stay installed for the configured kernel.
  if (config.kernel_version != running) {
    zulogger::logger(ERROR, "Configured kernel source %s is not the running one. skip module install.\n%s\n",
                     config.kernel_version.c_str(), code_banner(CODE_KERNEL_SOURCE_MISMATCH).c_str());
    return CODE_KERNEL_SOURCE_MISMATCH;
  }

  get_driver_version(file);
  // Taken before insmod so that log_dmesg prints only kernel messages from this attempt on.
  const time_t since = time(nullptr);
  zulogger::logger(INFO, "insmod:%s params:%s\n", file.c_str(), modprobe_params.c_str());
  // do_insmod yields an errno value, 0 on success. strerror turns it into text, except for the two
  // codes that have messages of their own.
  const int e = do_insmod(file.c_str(), modprobe_params.c_str());
  if (e != 0) {
    const char* text = e == 2    ? "Unknown symbol in module or unknown parameter (see dmesg)"
                       : e == 17 ? "Module already in kernel"
                                 : strerror(e);
    zulogger::logger(FATAL, "Module load failed. error: %s\n", text);
    // The key errors from ENOKEY to EKEYREJECTED mean the kernel refused the signature. They
    // return CODE_SIGN_MODULE_FILE without the kernel log, and install_driver_modules still
    // installs the companions after that code.
    if (e >= ENOKEY && e <= EKEYREJECTED) {
      zulogger::logger(ERROR, "Try insmod %s failed due to module sign. %d %s\n%s\n", name.c_str(), e,
                       strerror(e), config.kernel_version.c_str());
      return CODE_SIGN_MODULE_FILE;
    }
    zulogger::logger(ERROR, "Module insertion failed, try insmod %s %d %s\n%s\n", name.c_str(), e, text,
                     config.kernel_version.c_str());
    log_dmesg(since);
    return CODE_MODULE_INSERTION;
  }
  zulogger::logger(INFO, "Install %s succeed.\n", name.c_str());
  // Checked after each successful load, including a companion's.
  if (!do_check_firmware()) {
    zulogger::logger(FATAL, "No card with suitable firmware found. Driver's install might wrong\n%s\n",
                     code_banner(CODE_FIRMWARE_VERSION).c_str());
    return CODE_FIRMWARE_VERSION;
  }
  return CODE_SUCCESS;
}
