#include <csignal>

#include "startup.hpp"

int main(int argc, char** argv) {
  // A write to a peer that has gone (a closed socket or pipe) must fail that write, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  return tarquen::run_command_line(argc, argv);
}
