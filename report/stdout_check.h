// Standard output that could not be written is an error, as the GNU tools treat it: a document cut
// short by a full disk must not look like a successful run to the script that reads it.
#pragma once

namespace report {

// Flushes and closes standard output. When that fails, prints
// "<program>: write error on standard output: <reason>" on standard error and returns 2 in place of
// a 0 code; any other code is returned as it was. Call it on the way out of main.
int finishStdout(const char* program, int code);

}  // namespace report
