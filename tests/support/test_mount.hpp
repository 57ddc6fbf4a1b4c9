#pragma once
// Mounts made by a test (the suites run as root), detached again when the test ends, so that directories
// which cannot be renamed (an overlay's lower layer, a mount point) can be tried for real.
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace tarquen::test {

class TestMount {
 public:
  TestMount() = default;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  TestMount(TestMount&& other) noexcept : target_(std::exchange(other.target_, {})) {}
  ~TestMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }

  // An overlay at `target` over `lower`, with `upper` and `work` (made here) beside it. Without
  // redirect_dir, as most kernels build it, a directory of the lower layer cannot be renamed. Empty when
  // mounted, else why not: the caller skips the test with it.
  std::string overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                      const std::filesystem::path& work, const std::filesystem::path& target) {
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(target);
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                ",workdir=" + work.string() + ",redirect_dir=off";
    return mount("overlay", target, "overlay", 0, options);
  }

  // A file system of `size` bytes at `target`, so that a test can fill the disk.
  std::string tmpfs(std::uint64_t size, const std::filesystem::path& target) {
    std::filesystem::create_directories(target);
    return mount("tmpfs", target, "tmpfs", 0, "size=" + std::to_string(size));
  }

  // `source` mounted again at `target`, which becomes a mount point.
  std::string bind(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::filesystem::create_directories(target);
    return mount(source.string(), target, nullptr, MS_BIND, "");
  }

 private:
  std::string mount(const std::string& source, const std::filesystem::path& target, const char* type,
                    unsigned long flags, const std::string& options) {
    if (::mount(source.c_str(), target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) !=
        0) {
      return "mounting is not allowed here (mount " + target.string() + ": " + std::strerror(errno) + ")";
    }
    target_ = target;
    return {};
  }

  std::filesystem::path target_;
};

}  // namespace tarquen::test
