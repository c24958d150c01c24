/*
 * Entry point: installs signal handlers, parses options into the globals, then returns either the
 * parse exit code or run_matpulse's result through report::finishStdout.
 */
#include <iostream>

#include "options.h"
#include "report/interrupt.h"
#include "report/stdout_check.h"

int main(int argc, char** argv) {
  report::installInterruptHandlers();
  CLI::App app{"Quelvan GEMM performance benchmark.", ""};
  app_add_option(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, std::cout, std::cerr);
    // Help and version exit with 0; only a refused command line writes metrics.
    if (code != 0) write_refused_metrics();
    return report::finishStdout("matpulse", code);
  }
  return report::finishStdout("matpulse", run_matpulse(app));
}
