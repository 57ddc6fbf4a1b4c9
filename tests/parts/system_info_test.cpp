/*
 * Tests the system-info helpers against text and files the test controls. Cpuinfo text is parsed
 * into a core count and a vendor name, and the uname texts are checked against a direct run of
 * `uname -a`. The kernel config is looked up by release under a prefix set in HostPaths, and read
 * failures come back as results carrying the system's message and an errc code. Table-driven cases
 * run in loops, with SCOPED_TRACE naming each one so a failure points to its case.
 */
#include "parts/system_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::system_info {
namespace {

// Processors 0 and 1 share physical id 0 and core id 0, so the distinct (physical id, core id)
// pairs are (0,0), (1,0) and (1,1): three cores, not four, as the first case expects.
const char* const kIntelTwoSocketsHyperThreaded =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 3\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon\nphysical id\t: 1\ncore id\t\t: 1\n";

// No physical or core ids here, so the four cores expected come from counting processor blocks,
// while the implementer with a CPU part gives the vendor "ARM".
const char* const kArmFourCores =
    "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
    "processor\t: 1\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
    "processor\t: 2\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
    "processor\t: 3\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
    "Hardware\t: BCM2835\n";

TEST(SystemInfo, CpuCoresAndVendorFromCpuinfo) {
  struct Case {
    const char* name;
    std::string cpuinfo;
    std::size_t cores;
    std::string vendor;
  };
  // An empty expected vendor means cpu_vendor found none; the CRLF case also checks that a last
  // block without a trailing newline still counts.
  const std::vector<Case> cases{
      {"distinct physical/core pairs", kIntelTwoSocketsHyperThreaded, 3, "GenuineIntel"},
      {"arm blocks count processors", kArmFourCores, 4, "ARM"},
      {"implementer not in table", "processor\t: 0\nCPU implementer\t: 0x99\nCPU part\t: 0x1\n", 1, ""},
      {"implementer without part falls back to vendor_id",
       "processor\t: 0\nvendor_id\t: V\nCPU implementer\t: 0x41\n", 1, "V"},
      {"code without 0x prefix is code 0", "CPU implementer\t: 65\nCPU part\t: 0x1\nvendor_id\t: V\n", 0, ""},
      {"CRLF lines and trailing block without newline", "processor\t: 0\r\n\r\nprocessor\t: 1", 2, ""},
      {"key without tab is not the vendor line", "vendor_id : X\nprocessor : 7\n", 1, ""},
      {"empty", "", 0, ""},
      {"only a core id: processors count", "processor\t: 0\ncore id\t: 0\n\nprocessor\t: 1\ncore id\t: 0\n",
       2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions are given the same text independently, so core counting and vendor search are
    // checked apart.
    EXPECT_EQ(count_cpu_cores(c.cpuinfo), c.cores);
    EXPECT_EQ(cpu_vendor(c.cpuinfo), c.vendor);
  }
}

TEST(SystemInfo, VendorSearchStopsOnceVendorAndModelWereSeen) {
  // A later Arm pair must not override the x86 answer found first.
  EXPECT_EQ(cpu_vendor(
                "vendor_id\t: AuthenticAMD\nmodel name\t: Ryzen\nCPU implementer\t: 0x41\nCPU part\t: 0x1\n"),
            "AuthenticAMD");
  // Implementer names are also looked up directly by code, without any cpuinfo text.
  EXPECT_EQ(arm_implementer_name(0x4d), "Motorola/Freescale");
  EXPECT_EQ(arm_implementer_name(0xc0), "Ampere");
}

TEST(SystemInfo, UnameTextsAreKeptAsPrinted) {
  auto info = get_uname_info();
  ASSERT_TRUE(info) << info.error_message();
  auto direct = platform::run_process("uname", {"-a"});
  ASSERT_TRUE(direct);
  EXPECT_EQ(info->all, direct->stdout_text);
  ASSERT_FALSE(info->release.empty());
  // The release keeps its trailing newline, so callers such as get_kernel_config must trim it
  // themselves.
  EXPECT_EQ(info->release.back(), '\n');
}

TEST(SystemInfo, KernelConfigPathUsesTheTrimmedRelease) {
  test::TempDir dir;
  dir.write("config-6.1.0-test", "CONFIG_X=y\n");
  // Its contents are not valid UTF-8, which the " bad " lookup below expects to be reported as an
  // error.
  dir.write("config-bad", std::string("CONFIG_\xff\n"));
  HostPaths paths;
  // The release is appended straight to this prefix, so "6.1.0-test\n", once trimmed, names
  // config-6.1.0-test in the temp dir.
  paths.kernel_config_prefix = (dir / "config-").string();

  auto found = get_kernel_config("6.1.0-test\n", paths);
  ASSERT_TRUE(found) << found.error_message();
  EXPECT_EQ(*found, "CONFIG_X=y\n");

  auto missing = get_kernel_config("6.1.0-other\n", paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_message(), "Kernel config not found");

  // Surrounding spaces are trimmed too, so this finds config-bad and fails on its contents rather
  // than as not found.
  auto invalid = get_kernel_config(" bad ", paths);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error_message(), "stream did not contain valid UTF-8");
}

// A read that fails after the open (a directory, a failing medium) is a failure like any other, never an
// exception that would end the task asking for it.
TEST(SystemInfo, ReadFailuresAreResultsWithTheSystemsText) {
  test::TempDir dir;
  // A directory under the config name, so the lookup's read fails even though the path exists.
  std::filesystem::create_directories(dir / "config-6.1.0-dir");
  HostPaths paths;
  paths.kernel_config_prefix = (dir / "config-").string();

  auto directory = get_kernel_config("6.1.0-dir\n", paths);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error_message(), "Is a directory (os error 21)");
  // Alongside the text, the error carries a std::errc code that callers can compare.
  EXPECT_EQ(directory.error().code, std::errc::is_a_directory);

  struct Case {
    std::filesystem::path path;
    std::string message;
    std::errc code;
  };
  const Case cases[] = {
      {dir.path(), "Is a directory (os error 21)", std::errc::is_a_directory},
      // Reading the first page of our own address space fails with EIO, as a failing SD card does.
      {"/proc/self/mem", "Input/output error (os error 5)", std::errc::io_error},
      {dir / "absent", "No such file or directory (os error 2)", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // read_text_file is called directly with each path, without any kernel-config prefix.
    auto read = read_text_file(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error_message(), c.message);
    EXPECT_EQ(read.error().code, c.code);
  }
}

}  // namespace
}  // namespace tarquen::parts::system_info
