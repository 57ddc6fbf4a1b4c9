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

// glibc also raises its threshold for giving a block its own mapping to the size of every such block
// freed (up to 32 MiB), and keeps up to twice that much free memory resident at the top of its heap.
// Once the tunnel has sent one answer of some megabytes, the next answers' bodies and frames come from
// the heap, and tens of megabytes stay resident after they are gone. A fixed threshold gives large
// blocks mappings of their own, returned when they are freed.
void map_large_blocks_apart() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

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
  map_large_blocks_apart();
  start_main_runtime();
}

}  // namespace tarquen
