#pragma once
// The command line, the runtime and the main task.
#include <ostream>

namespace tarquen {

// Parses the command line and runs the chosen action. Returns the process status for "version" and
// the help text; starting the agent never returns.
int run_command_line(int argc, char** argv);

// Writes the three version lines.
void get_version(std::ostream& out);

// Builds the runtime and runs the main task on the calling thread. Never returns.
[[noreturn]] void start_main_runtime();

}  // namespace tarquen
