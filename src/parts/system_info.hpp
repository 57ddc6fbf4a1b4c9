#pragma once
// What the device login tells the cloud about the host: the system description, the kernel build
// configuration, and the raw material of the machine fingerprint.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tarquen::parts::system_info {

// The host files read here. Production code uses the defaults; tests point them at temporary files.
struct HostPaths {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::string kernel_config_prefix = "/boot/config-";  // followed by the kernel release
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path etc_machine_id = "/etc/machine-id";
  std::filesystem::path ostype = "/proc/sys/kernel/ostype";
};

struct UnameInfo {
  std::string all;      // "uname -a" output as printed, final newline included
  std::string release;  // "uname -r" output as printed, final newline included
};

// Runs "uname -a" and "uname -r". Exit statuses and error output are not looked at; fails only when a
// process cannot be started or its output not collected.
Result<UnameInfo> get_uname_info();

inline constexpr std::string_view kKernelConfigNotFound = "Kernel config not found";

// The kernel build configuration of `release` (white space around it ignored). A path that cannot be
// looked at gives "Kernel config not found" (code ENOENT); other read failures, invalid UTF-8 included,
// are returned as they are.
Result<std::string> get_kernel_config(std::string_view release, const HostPaths& paths = {});

// A whole file as UTF-8 text. Never throws: a failed open or read (a directory, a failing medium) gives
// "{system's text} (os error {errno})" with the errno as its code; content that is not UTF-8 gives
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::filesystem::path& path);

// Fingerprint components, computed from the text of /proc/cpuinfo.
// Distinct "physical id"/"core id" pairs, or processors where a block has no such pair.
std::size_t count_cpu_cores(std::string_view cpuinfo);
// The vendor: the Arm implementer's name when implementer and part are given, else "vendor_id".
std::string cpu_vendor(std::string_view cpuinfo);
// The name of an Arm implementer code, or "" for a code not in the table.
std::string_view arm_implementer_name(unsigned code);

}  // namespace tarquen::parts::system_info
