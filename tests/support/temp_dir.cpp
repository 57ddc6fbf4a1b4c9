/*
 * Each TempDir creates a uniquely named directory under the system temp path, writes files into
 * it, and removes the whole tree when it is destroyed. read_file reads any file back as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace tarquen::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarquen-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so the edited pattern becomes
  // the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  const auto file = path_ / name;
  // This lets a name such as "a/b/c.txt" create its subdirectories.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarquen::test
