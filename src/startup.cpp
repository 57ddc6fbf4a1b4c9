#include "startup.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "agent_main.hpp"
#include "parts/constants.hpp"

namespace tarquen {

namespace {

// glibc gives each thread that meets a busy allocator an arena of its own, up to eight per core; the
// workers mostly sleep, so the extra arenas only hold memory (each keeps its own free space and top pad).
// Streaming at full rate the workers allocate too seldom to queue on one arena's lock.
void limit_malloc_arenas() { mallopt(M_ARENA_MAX, 1); }

}  // namespace

void get_version(std::ostream& out) {
  out << parts::constants::BUILD_VERSION << '\n'
      << "variant: " << parts::constants::BUILD_VARIANT << '\n'
      << "capabilities: " << fmt::format("{}", fmt::join(parts::constants::BUILD_CAPABILITIES, ",")) << '\n';
  out.flush();
}

int run_command_line(int argc, char** argv) {
  CLI::App app{"Remote management agent for the Tarquen service", "Tarquen Agent"};
  CLI::App* start = app.add_subcommand("start", "Starts the agent");
  start->alias("s");
  CLI::App* version = app.add_subcommand("version", "Returns the current version");
  version->alias("v");

  // Only the first word can pick a command, so the parser sees that word alone: given the whole line it
  // would also find a command further on ("s version", "--foo version"). Anything that is not a command
  // falls through to the default action, which starts the agent.
  app.allow_extras();
  try {
    app.parse(std::min(argc, 2), argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);  // "-h" or "--help" as the first word
  }
  if (version->parsed()) {
    get_version(std::cout);
    return 0;
  }
  if (!start->parsed()) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        std::cout << app.help();
        return 0;
      }
    }
  }
  limit_malloc_arenas();
  start_main_runtime();
}

}  // namespace tarquen
