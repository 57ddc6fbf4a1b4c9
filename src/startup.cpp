#include "startup.hpp"

#include <iostream>

#include <fmt/format.h>

#include "parts/constants.hpp"

namespace tarquen {

void get_version(std::ostream& out) {
  out << parts::constants::BUILD_VERSION << '\n'
      << "variant: " << parts::constants::BUILD_VARIANT << '\n'
      << "capabilities: " << fmt::format("{}", fmt::join(parts::constants::BUILD_CAPABILITIES, ",")) << '\n';
}

int run_command_line(int, char**) {
  get_version(std::cout);
  return 0;
}

void start_main_runtime() { std::abort(); }

}  // namespace tarquen
