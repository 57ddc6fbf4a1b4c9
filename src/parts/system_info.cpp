/*
 * Gathers host facts: runs uname twice, reads the kernel build configuration named by the release,
 * reads whole files as UTF-8 text, and parses /proc/cpuinfo text for a core count and a CPU
 * vendor. Both cpuinfo parsers walk the text with for_each_line, which gives each line without its
 * ending and stops early when the callback returns false. read_text_file does the reading for
 * get_kernel_config and turns read failures into errors carrying the OS error number.
 */
#include "parts/system_info.hpp"

#include <sys/stat.h>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tarquen::parts::system_info {
namespace {

// The operating system's text with its number, as the login's debug lines show a failed read.
Error os_error(const Error& failure) {
  // Keeps the failure's code and adds its value to the text: message "X" with code 5 gives "X (os
  // error 5)".
  return make_error(failure.code, fmt::format("{} (os error {})", failure.message, failure.code.value()));
}

// Lines end at "\n"; a "\r" before it belongs to the line ending. A final newline starts no extra line.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  // Example: "a\r\n\nb" yields "a", "", then "b"; the empty line is passed on, and count_cpu_cores
  // uses it to end a block.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A false return from the callback ends the walk; cpu_vendor uses this to stop once it has
    // what it needs.
    if (!on_line(line)) return;
    // No newline left means this was the last line.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr with position 0 never throws and clamps the length, so text shorter than the prefix
  // just compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Only "0x" followed by hex digits to the very end is accepted: "0x1f" gives 31, while "1f", "0x",
// "0x1g" or a value too big for unsigned give 0, the same as a literal "0x0".
unsigned parse_code(std::string_view value) {
  if (!starts_with(value, "0x")) return 0;
  value.remove_prefix(2);
  unsigned code = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code, 16);
  if (ec != std::errc{} || end != value.data() + value.size()) return 0;
  return code;
}

}  // namespace

Result<UnameInfo> get_uname_info() {
  // The second process runs only if the first could be run; its failure is returned before "-r"
  // starts.
  auto all = platform::run_process("uname", {"-a"});
  if (!all) return all.error();
  auto release = platform::run_process("uname", {"-r"});
  if (!release) return release.error();
  // Output is kept untrimmed; get_kernel_config trims the release itself.
  return UnameInfo{platform::to_utf8_lossy(all->stdout_text), platform::to_utf8_lossy(release->stdout_text)};
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Never through a stream buffer: libstdc++ throws from it on EISDIR or EIO whatever the stream's
  // exception mask says, and the exception would end the caller's task.
  auto content = platform::read_file(path);
  if (!content) return os_error(content.error());
  if (!platform::is_valid_utf8(*content)) return make_error("stream did not contain valid UTF-8");
  return std::move(*content);
}

Result<std::string> get_kernel_config(std::string_view release, const HostPaths& paths) {
  // Example: release "6.1.0\n" with prefix "/boot/config-" gives "/boot/config-6.1.0".
  const std::string path = paths.kernel_config_prefix + std::string(platform::trim_whitespace(release));
  struct stat info {};
  // Every stat failure, not only a missing file (permission denied too), becomes the not-found
  // error with code ENOENT.
  if (::stat(path.c_str(), &info) != 0) {
    return make_error(std::make_error_code(std::errc::no_such_file_or_directory),
                      std::string(kKernelConfigNotFound));
  }
  return read_text_file(path);
}

std::size_t count_cpu_cores(std::string_view cpuinfo) {
  std::set<std::string, std::less<>> cores;
  std::string processor, core_id, physical_id;
  // Keys pair the package and core ids, so core 0 on packages 0 and 1 counts twice, while sibling
  // threads sharing one pair count once. A block that lacks either id counts by its processor
  // number, and a block with none of the three adds nothing.
  auto close_block = [&] {
    if (!core_id.empty() && !physical_id.empty()) {
      cores.insert(physical_id + " " + core_id);
    } else if (!processor.empty()) {
      cores.insert(processor);
    }
    processor.clear();
    core_id.clear();
    physical_id.clear();
  };
  for_each_line(cpuinfo, [&](std::string_view line) {
    // A blank line ends one processor's block.
    if (line.empty()) {
      close_block();
      return true;
    }
    std::string* target = starts_with(line, "processor")     ? &processor
                          : starts_with(line, "core id")     ? &core_id
                          : starts_with(line, "physical id") ? &physical_id
                                                             : nullptr;
    if (target != nullptr) {
      // The value after the first colon, trimmed; a matching line with no colon leaves the field
      // as it was.
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        *target = std::string(platform::trim_whitespace(line.substr(colon + 1)));
      }
    }
    return true;
  });
  // Closes the last block, which need not end with a blank line.
  close_block();
  return cores.size();
}

std::string_view arm_implementer_name(unsigned code) {
  switch (code) {
    case 0x41:
      return "ARM";
    case 0x42:
      return "Broadcom";
    case 0x43:
      return "Cavium";
    case 0x44:
      return "DEC";
    case 0x46:
      return "FUJITSU";
    case 0x48:
      return "HiSilicon";
    case 0x49:
      return "Infineon";
    case 0x4d:
      return "Motorola/Freescale";
    case 0x4e:
      return "NVIDIA";
    case 0x50:
      return "APM";
    case 0x51:
      return "Qualcomm";
    case 0x53:
      return "Samsung";
    case 0x56:
      return "Marvell";
    case 0x61:
      return "Apple";
    case 0x66:
      return "Faraday";
    case 0x69:
      return "Intel";
    case 0x70:
      return "Phytium";
    case 0xc0:
      return "Ampere";
    default:
      return {};
  }
}

std::string cpu_vendor(std::string_view cpuinfo) {
  std::optional<std::string> vendor_id;
  bool model_name = false;
  std::optional<unsigned> implementer, part;
  for_each_line(cpuinfo, [&](std::string_view line) {
    std::string_view value;
    // The text after the last colon, trimmed; empty when the line has no colon.
    if (const auto colon = line.rfind(':'); colon != std::string_view::npos) {
      value = platform::trim_whitespace(line.substr(colon + 1));
    }
    // The tab in each prefix requires the key to be followed directly by a tab.
    if (starts_with(line, "vendor_id\t")) {
      vendor_id = std::string(value);
    } else if (starts_with(line, "model name\t")) {
      // Only recorded as seen, so the walk can stop once vendor_id has also been found.
      model_name = true;
    } else if (starts_with(line, "CPU implementer\t")) {
      implementer = parse_code(value);
    } else if (starts_with(line, "CPU part\t")) {
      part = parse_code(value);
    }
    // Stops at the first complete pair of either kind, so the earliest lines decide on a machine
    // with several processors.
    return !((vendor_id && model_name) || (implementer && part));
  });
  // Implementer and part take precedence over vendor_id; a code that failed to parse is 0 and so
  // gives "".
  if (implementer && part) return std::string(arm_implementer_name(*implementer));
  // "" when neither kind of key was seen.
  return vendor_id.value_or("");
}

}  // namespace tarquen::parts::system_info
