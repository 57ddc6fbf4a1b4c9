#pragma once
// The KEY=VALUE file that scripts/docker-harness writes for the tests that use the real Docker Engine
// and registry; its path comes in TARQUEN_HARNESS_ENV. Empty when the harness is not running.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace tarquen::test {

inline std::map<std::string, std::string> harness_env() {
  const char* path = std::getenv("TARQUEN_HARNESS_ENV");
  if (path == nullptr) return {};
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace tarquen::test
