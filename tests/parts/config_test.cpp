/*
 * Tests AgentConfig, which loads a YAML file when it is built and answers getters for the port,
 * the agent id and secret, the device name and any text key. Each test writes default.yml into its
 * own temporary directory through the fixture's load and builds an AgentConfig from that path.
 * Fatal paths are death tests: the call runs in a child process that must exit with code 1 and
 * print a coded error line. set_device_name is checked by opening the file again with a second
 * AgentConfig, because the instance it was called on keeps the values it loaded.
 */
#include "parts/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarquen::parts::config {
namespace {

using test::TempDir;

// Each test gets its own TempDir, and load overwrites the same default.yml on every call, so a
// loop can load many documents one after another.
class ConfigTest : public ::testing::Test {
 protected:
  // dir_.write yields the path it wrote, which becomes the constructor argument, so the file
  // exists before AgentConfig reads it.
  AgentConfig load(std::string_view yaml) { return AgentConfig(dir_.write("default.yml", yaml)); }
  // The same path load writes, so a test can reopen the file after set_device_name has replaced
  // it.
  std::filesystem::path file() const { return dir_ / "default.yml"; }
  TempDir dir_;
};

// Accepted ports run from 1 to 65535; zero, out of range, negative, non-numeric, absent, null,
// sequence and fractional values all give the default 8523. For example 0x1F90 is 1*4096 + 15*256
// + 9*16 = 8080, and 0x10000 is 65536, one past the range, so it falls back.
TEST_F(ConfigTest, HttpPortIsAWholeNumberInRangeOrTheDefault) {
  struct Case {
    std::string_view yaml;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"http_port: 8080", 8080},
      {"http_port: 65535", 65535},
      {"http_port: 1", 1},
      {"http_port: 0", 8523},
      {"http_port: 65536", 8523},
      {"http_port: 70000", 8523},
      {"http_port: -1", 8523},
      {"http_port: abc", 8523},
      {"other: 1", 8523},
      {"http_port: ~", 8523},
      {"http_port: [80]", 8523},
      {"http_port: 80.5", 8523},
      {"http_port: \"8081\"", 8081},
      // Every integer form of the YAML 1.2 core schema; YAML 1.1's octal 017 is decimal there.
      {"http_port: 0x1F90", 8080},
      {"http_port: 0x1f90", 8080},
      {"http_port: 0o17", 15},
      {"http_port: +8080", 8080},
      {"http_port: 017", 17},
      {"http_port: +0x10", 8523},
      {"http_port: 0x", 8523},
      {"http_port: 0o8", 8523},
      {"http_port: 0x-10", 8523},
      {"http_port: 0X10", 8523},
      {"http_port: 1_000", 8523},
      {"http_port: -0x10", 8523},
      {"http_port: 0x10000", 8523},
      // A quoted text counts only as a plain decimal number.
      {"http_port: \"0x1F90\"", 8523},
      {"http_port: '+8082'", 8082},
  };
  // Streaming c.yaml into the expectation names the failing row, since every case calls the same
  // getter.
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.yaml).get_http_port(), c.port) << c.yaml;
  }
}

// Numbers, booleans, a quoted "null" and single-quoted padding all come back as their source text,
// so these keys never fail for being a non-string scalar.
TEST_F(ConfigTest, TextKeysAcceptScalarsOfAnyKind) {
  struct Case {
    std::string_view yaml;
    std::string_view id;
  };
  const Case cases[] = {
      {"agent_id: abc\nagent_secret: s", "abc"},
      {"agent_id: 12345\nagent_secret: s", "12345"},
      {"agent_id: true\nagent_secret: s", "true"},
      {"agent_id: \"null\"\nagent_secret: s", "null"},
      {"agent_id: '  spaced '\nagent_secret: s", "  spaced "},
  };
  for (const auto& c : cases) {
    const AgentConfig config = load(c.yaml);
    EXPECT_EQ(config.get_agent_id(), c.id) << c.yaml;
    EXPECT_EQ(config.get_agent_secret(), "s");
  }
}

// An absent key, an empty value (null), a sequence or a mapping are all fatal. read_id picks which
// getter is expected to die, because the id and the secret report different codes.
TEST_F(ConfigTest, MissingOrNonTextCredentialsAreFatal) {
  struct Case {
    std::string_view yaml;
    bool read_id;
    std::string expected;
  };
  const std::string id_error = "Error: KVL-E10008 - The configuration YAML file is missing the agent ID key.";
  const std::string secret_error =
      "Error: KVL-E10009 - The configuration YAML file is missing the Agent secret key.";
  const Case cases[] = {
      {"agent_secret: s", true, id_error},
      {"agent_id:\nagent_secret: s", true, id_error},
      {"agent_id: [a]\nagent_secret: s", true, id_error},
      {"agent_id: {a: b}\nagent_secret: s", true, id_error},
      {"agent_id: a", false, secret_error},
      {"agent_id: a\nagent_secret: ~", false, secret_error},
  };
  for (const auto& c : cases) {
    const AgentConfig config = load(c.yaml);
    if (c.read_id) {
      EXPECT_EXIT((void)config.get_agent_id(), ::testing::ExitedWithCode(1), c.expected) << c.yaml;
    } else {
      EXPECT_EXIT((void)config.get_agent_secret(), ::testing::ExitedWithCode(1), c.expected) << c.yaml;
    }
  }
}

// Unlike the credentials, a missing file or one that is not a YAML mapping is fatal in the
// constructor. The cases are an unclosed flow sequence, a top-level sequence, a plain scalar and a
// bad indentation.
TEST_F(ConfigTest, MissingOrMalformedFileIsFatal) {
  const std::string expected = "Error: KVL-E10007 - The configuration YAML file is malformed or missing.";
  EXPECT_EXIT(AgentConfig(dir_ / "absent.yml"), ::testing::ExitedWithCode(1), expected);
  for (std::string_view yaml : {"agent_id: [unclosed", "- a\n- b\n", "just text", "a: b\n  c: d\n"}) {
    dir_.write("default.yml", yaml);
    // The braces make this the construction of a temporary; with parentheses the statement would
    // parse as a declaration.
    EXPECT_EXIT(AgentConfig{file()}, ::testing::ExitedWithCode(1), expected) << yaml;
  }
}

// yaml-cpp keeps every entry of a repeated key and finds the first one, so the first value wins.
TEST_F(ConfigTest, RepeatedKeysReadTheirFirstValue) {
  // Every key here appears twice with different values, so each getter shows which one it reads.
  const AgentConfig config = load(
      "agent_id: first\nagent_secret: s\nhttp_port: 8081\nagent_id: second\nhttp_port: 8082\n"
      "device_name: one\ndevice_name: two\n");
  EXPECT_EQ(config.get_agent_id(), "first");
  EXPECT_EQ(config.get_http_port(), 8081);
  EXPECT_EQ(config.get_device_name(), "one");

  // After the rewrite, a fresh load still reads the first values, so the writer kept the repeated
  // entries in their order.
  config.set_device_name("new");
  const AgentConfig fresh(file());
  EXPECT_EQ(fresh.get_device_name(), "new");
  EXPECT_EQ(fresh.get_agent_id(), "first");
  EXPECT_EQ(fresh.get_http_port(), 8081);
}

// An empty file is an empty document, not a malformed one: the port falls back to its default and
// only the id read is fatal.
TEST_F(ConfigTest, EmptyFileHasNoKeys) {
  const AgentConfig config = load("");
  EXPECT_EQ(config.get_http_port(), 8523);
  EXPECT_EXIT((void)config.get_agent_id(), ::testing::ExitedWithCode(1), "KVL-E10008");
}

// A comment, a quoted secret holding a colon, a quoted "null", and a nested map with a quoted
// number and a null check that one rewrite keeps each value and its kind.
TEST_F(ConfigTest, SetDeviceNameKeepsEveryOtherKeyAndDropsComments) {
  const AgentConfig config = load(
      "# the device\nagent_id: 12345\nagent_secret: \"s3cr:et\"\nhttp_port: 8080\n"
      "extra: \"null\"\nnested: {a: [1, \"2\"], b: ~}\ndevice_name: old\n");
  config.set_device_name("Line 3");

  const AgentConfig fresh(file());
  EXPECT_EQ(fresh.get_device_name(), "Line 3");
  EXPECT_EQ(fresh.get_agent_id(), "12345");
  EXPECT_EQ(fresh.get_agent_secret(), "s3cr:et");
  EXPECT_EQ(fresh.get_http_port(), 8080);
  EXPECT_EQ(fresh.get_text("extra"), "null");  // a quoted text stays a text, not a null
  // The file is read directly with yaml-cpp so that scalar tags are visible; a quoted scalar
  // carries the non-specific "!" tag, so the quoted "2" stayed quoted.
  const YAML::Node nested = YAML::LoadFile(file().string())["nested"];
  EXPECT_EQ(nested["a"][1].Tag(), "!");
  EXPECT_TRUE(nested["b"].IsNull());
  // No '#' anywhere in the rewritten text shows the leading comment was not carried over.
  EXPECT_EQ(test::read_file(file()).find('#'), std::string::npos);
  // The value it was called on still sees the old name.
  EXPECT_EQ(config.get_device_name(), "old");
}

// Each name would parse as a number, null, boolean, mapping, sequence or comment, or holds a
// newline, a quote or non-ASCII text if written bare. Reading the same text back shows the writer
// quotes it as needed.
TEST_F(ConfigTest, DeviceNamesThatLookLikeOtherTypesReadBackAsTexts) {
  for (std::string_view name : {"123", "null", "~", "true", "a: b", "- x", "", " padded ", "#hash",
                                "multi\nline", "quote\"d", "ünïcødé", "[1, 2]"}) {
    // A temporary AgentConfig is loaded from a file without device_name on every round, so no
    // earlier name is left in the file.
    load("agent_id: a\nagent_secret: b\n").set_device_name(name);
    EXPECT_EQ(AgentConfig(file()).get_device_name(), std::string(name)) << name;
  }
}

// The file is changed on disk after loading. set_device_name writes the loaded content plus the
// new name, so the outside change to agent_id is lost.
TEST_F(ConfigTest, SetDeviceNameWritesTheContentItWasBuiltFrom) {
  const AgentConfig stale = load("agent_id: a\nagent_secret: b\n");
  dir_.write("default.yml", "agent_id: changed\nagent_secret: b\n");
  stale.set_device_name("dev");
  const AgentConfig fresh(file());
  EXPECT_EQ(fresh.get_agent_id(), "a");
  EXPECT_EQ(fresh.get_device_name(), "dev");
}

// The file is set to mode 0600 first so that a mode kept by the rewrite can be told apart from the
// mode a newly created file gets.
TEST_F(ConfigTest, SetDeviceNameReplacesTheFileAtomicallyWithItsMode) {
  const AgentConfig config = load("agent_id: a\nagent_secret: b\n");
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  config.set_device_name("dev");

  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits of st_mode.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one, never rewritten in place
  // No temporary file is left behind.
  int entries = 0;
  // Only default.yml may remain; a count of 1 shows the temporary file used for the replacement
  // was renamed away, not left behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// With the directory removed, the new file cannot be created, and the write failure exits with
// code 1 under the same code as a malformed file.
TEST_F(ConfigTest, SetDeviceNameFailsFatallyWhenTheDirectoryIsGone) {
  const AgentConfig config = load("agent_id: a\nagent_secret: b\n");
  std::filesystem::remove_all(dir_.path());
  EXPECT_EXIT(config.set_device_name("dev"), ::testing::ExitedWithCode(1),
              "Error: KVL-E10007 - Failed to write updated config to file");
}

}  // namespace
}  // namespace tarquen::parts::config
