// ostrel-driver-installer: installs the Ostrel GPU driver package it is shipped in.
#include "installer/driver/driver_entry.h"
#include "report/stdout_check.h"

int main(int argc, char** argv) {
  return report::finishStdout("ostrel-driver-installer", driver_installer_main(argc, argv));
}
