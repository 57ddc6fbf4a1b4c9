/*
 * Tests the per-program log position files: load and save of the JSON record, the program-id
 * check, the timestamp update, and concurrent modification. Each test works in a nested directory
 * under a temporary root, so the code must create missing parents itself. Checks compare exact
 * file text and permission bits, since saves write compact JSON with a fixed key order. Saves also
 * leave no temporary file behind.
 */
#include "parts/log_positions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarquen::parts::program_logs {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Keeps only the permission bits, setuid, setgid and sticky included, so file-type bits do not
// spoil the octal comparisons.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class LogPositionsFile : public ::testing::Test {
 protected:
  test::TempDir temp;
  // Two missing parents deep, so the first load or save must create the whole path.
  fs::path dir = temp / "a" / "b" / "log_positions";
  fs::path file(std::string_view id) const { return log_position_path(id, dir); }
};

TEST_F(LogPositionsFile, LoadOfAMissingFileCreatesDirectoryAndDefaultFile) {
  auto loaded = LogPositions::load("p-1", dir);
  ASSERT_TRUE(loaded) << loaded.error_message();
  EXPECT_EQ(*loaded, LogPositions{});
  EXPECT_EQ(read_file(file("p-1")), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(file("p-1")), 0640u);
  // A new file gets 0640 and a created directory gets 0750.
  EXPECT_EQ(mode_of(dir), 0750u);
}

TEST_F(LogPositionsFile, SaveWritesExactTextAndModesButLeavesAnExistingDirectoryAlone) {
  fs::create_directories(dir);
  fs::permissions(dir, static_cast<fs::perms>(0755));
  temp.write("a/b/log_positions/p-1.json", "{}");
  fs::permissions(file("p-1"), static_cast<fs::perms>(0600));

  LogPositions positions;
  positions.set_position("p-1", {"1"});
  positions.set_position("p-1", {"1718000000000000"});  // replaces, never duplicates
  // Saving twice must give the same text and must not fail on the file the first save left.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(positions.save("p-1", dir));

  EXPECT_EQ(read_file(file("p-1")),
            R"({"last_position":{"p-1":{"timestamp":"1718000000000000"}},"refresh_tailing":false})");
  // The save resets the earlier 0600 file to 0640, while the existing 0755 directory keeps its
  // mode.
  EXPECT_EQ(mode_of(file("p-1")), 0640u);
  EXPECT_EQ(mode_of(dir), 0755u);
  // Only the program's file: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(LogPositionsFile, LoadRejectsMalformedContentAndLeavesTheFileAlone) {
  struct Case {
    const char* content;
    const char* error_part;
  };
  // Both fields are required, a timestamp must be a string, a repeated key is rejected, and
  // truncated or empty text is a parse error. On every failure the file is left untouched.
  const Case cases[] = {
      {R"({"last_position":{}})", "missing field `refresh_tailing`"},
      {R"({"refresh_tailing":false})", "missing field `last_position`"},
      {R"({"last_position":{"p":{"timestamp":17}},"refresh_tailing":false})", "invalid type"},
      {R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})",
       "duplicate field `refresh_tailing`"},
      {R"({"last_position":{},"refr)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    temp.write("a/b/log_positions/p.json", c.content);
    auto loaded = LogPositions::load("p", dir);
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_NE(loaded.error_message().find(c.error_part), std::string::npos) << loaded.error_message();
    EXPECT_EQ(read_file(file("p")), c.content);
  }
}

TEST_F(LogPositionsFile, UnknownKeysLoadAndDisappearOnTheNextSave) {
  temp.write("a/b/log_positions/p.json",
             R"({"extra":[1,2],"last_position":{"p":{"timestamp":"5","x":1}},"refresh_tailing":true})");
  auto loaded = LogPositions::load("p", dir);
  ASSERT_TRUE(loaded) << loaded.error_message();
  EXPECT_TRUE(loaded->refresh_tailing);
  ASSERT_TRUE(loaded->save("p", dir));
  // Unknown keys at the top level and inside an entry load fine but are not kept, so the save
  // writes only the known fields.
  EXPECT_EQ(read_file(file("p")), R"({"last_position":{"p":{"timestamp":"5"}},"refresh_tailing":true})");
}

// The longest ids whose file name fits the file system's 255 bytes: the temporary file's name must not
// grow with the id.
TEST_F(LogPositionsFile, EveryIdWhoseFileNameFitsCanBeSaved) {
  // 250 characters plus ".json" is exactly 255 bytes.
  const std::string longest(255 - std::string_view(".json").size(), 'a');
  for (const std::string& id : {std::string(240, 'p'), longest}) {
    update_log_position_now(id, "1970-01-01T00:01:00Z", dir);
    auto loaded = LogPositions::load(id, dir);
    ASSERT_TRUE(loaded) << id.size() << ": " << loaded.error_message();
    // 00:01:00 minus sixty seconds is the epoch, stored as "0".
    EXPECT_EQ(loaded->last_position.at(id).timestamp, "0") << id.size();
  }
}

TEST_F(LogPositionsFile, FirstSaveRemovesTemporaryFilesACrashLeftBehind) {
  fs::create_directories(dir);
  temp.write("a/b/log_positions/.tmp-0123456789abcdef", "{\"last_po");
  temp.write("a/b/log_positions/.tmp-fedcba9876543210", "");
  temp.write("a/b/log_positions/other.json", R"({"last_position":{},"refresh_tailing":true})");
  // Files named ".tmp-" are removed by the first save; the other program's file keeps its text.
  ASSERT_TRUE(LogPositions{}.save("p", dir));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.json", "p.json"}));
  EXPECT_EQ(read_file(file("other")), R"({"last_position":{},"refresh_tailing":true})");
}

TEST_F(LogPositionsFile, UnsafeProgramIdsFailWithoutWritingAnything) {
  // Empty, path-bearing, dot-led, dash-led, spaced and non-ASCII ids are refused by load, save and
  // modify alike. Update returns nothing, so only the absence of files shows its refusal.
  for (const char* id : {"", "../escape", "/nonexistent/x", "a/b", ".hidden", "-dash", "sp ace", "..", "é"}) {
    EXPECT_FALSE(LogPositions::load(id, dir)) << id;
    EXPECT_FALSE(LogPositions{}.save(id, dir)) << id;
    EXPECT_FALSE(modify_log_positions(
        id, [](LogPositions&) {}, dir))
        << id;
    update_log_position_now(id, "2024-05-01T10:00:00Z", dir);
  }
  EXPECT_FALSE(fs::exists(temp / "a")) << "nothing may be created for a rejected id";
  for (const char* id : {"a", "A9", "p_1.v-2", "0"}) EXPECT_TRUE(is_valid_program_id(id)) << id;
}

TEST_F(LogPositionsFile, UpdateStoresTheTimeMinusSixtySecondsRoundedDown) {
  struct Case {
    const char* timestamp;
    const char* stored;
  };
  // The stored value is the given time minus sixty seconds, in microseconds since the epoch,
  // rounded down. So 00:00:30Z gives -30 s, or "-30000000". An offset is applied first, so
  // 12:01:00+02:00 equals 10:01:00Z. Nanoseconds are cut, and a lower-case 'z' is accepted. Half a
  // microsecond before the epoch, minus 60 s, rounds down to -60000001.
  const Case cases[] = {
      {"1970-01-01T00:00:30Z", "-30000000"},
      {"2024-05-01T10:00:30.123456789Z", "1714557570123456"},
      {"2024-05-01T12:01:00+02:00", "1714557600000000"},
      {"2024-05-01T10:01:00Z", "1714557600000000"},
      {"2024-05-01T10:01:00.999999999z", "1714557600999999"},
      {"1969-12-31T23:59:59.9999995Z", "-60000001"},
  };
  for (const auto& c : cases) {
    update_log_position_now("p", c.timestamp, dir);
    auto loaded = LogPositions::load("p", dir);
    ASSERT_TRUE(loaded) << loaded.error_message();
    EXPECT_EQ(loaded->last_position.at("p").timestamp, c.stored) << c.timestamp;
  }
}

TEST_F(LogPositionsFile, UpdateClearsRefreshTailingAndKeepsOtherEntries) {
  temp.write("a/b/log_positions/p.json",
             R"({"last_position":{"other":{"timestamp":"7"}},"refresh_tailing":true})");
  update_log_position_now("p", "1970-01-01T00:01:00Z", dir);
  // refresh_tailing becomes false, and the other program's entry survives next to the new one.
  EXPECT_EQ(read_file(file("p")),
            R"({"last_position":{"other":{"timestamp":"7"},"p":{"timestamp":"0"}},"refresh_tailing":false})");
}

TEST_F(LogPositionsFile, UpdateWithABadTimestampLogsAndLeavesTheFileUnchanged) {
  const std::string before = R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":true})";
  temp.write("a/b/log_positions/p.json", before);
  test::LogCapture capture;
  // A space in place of 'T' fails parsing; the failure is logged at DEBUG and nothing is written.
  update_log_position_now("p", "2024-05-01 10:00:00Z", dir);
  EXPECT_EQ(read_file(file("p")), before);
  EXPECT_TRUE(capture.contains("DEBUG: Failed to parse log timestamp: 2024-05-01 10:00:00Z\n"))
      << capture.text();
}

TEST_F(LogPositionsFile, UpdateOnADamagedFileStartsFromTheDefault) {
  temp.write("a/b/log_positions/p.json", "{not json");
  update_log_position_now("p", "1970-01-01T00:01:00Z", dir);
  // A file that does not parse is replaced by a fresh record holding only this entry.
  EXPECT_EQ(read_file(file("p")), R"({"last_position":{"p":{"timestamp":"0"}},"refresh_tailing":false})");
}

TEST_F(LogPositionsFile, SaveFailureIsLoggedNotThrown) {
  // A regular file where the directory should be makes every save fail.
  temp.write("blocker", "x");
  test::LogCapture capture;
  // The directory given is a regular file, so the save fails. update_log_position_now logs that at
  // DEBUG and leaves the file as it was.
  update_log_position_now("p", "1970-01-01T00:01:00Z", temp / "blocker");
  EXPECT_TRUE(capture.contains("DEBUG: Error saving log positions for program p: ")) << capture.text();
  EXPECT_EQ(read_file(temp / "blocker"), "x");
}

TEST_F(LogPositionsFile, ConcurrentWritersOfOneProgramLoseNoChange) {
  ASSERT_TRUE(LogPositions::load("p", dir));
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::atomic<bool> reader_saw_error{false};
  std::atomic<bool> done{false};
  // The reader loads in a loop throughout the writes. Any failed load means it saw a partly
  // written file.
  std::thread reader([&] {
    while (!done) {
      if (!LogPositions::load("p", dir)) reader_saw_error = true;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const auto status = modify_log_positions(
            "p", [&](LogPositions& p) { p.set_position(fmt::format("w{}-{}", w, r), {"1"}); }, dir);
        ASSERT_TRUE(status) << status.error_message();
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  auto loaded = LogPositions::load("p", dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_position.size(), static_cast<std::size_t>(kWriters * kRounds));
  EXPECT_FALSE(reader_saw_error) << "a reader saw a partial file";
}

}  // namespace
}  // namespace tarquen::parts::program_logs
