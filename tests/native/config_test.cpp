// Reading ".\config.ini" from the current folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config.h"

namespace cv {
namespace {

// Each test runs in a fresh folder under the temp directory, named after the process id and made
// the current folder, so the code under test finds config.ini there; TearDown restores the earlier
// folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("cv_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The earlier folder is made current again before the removal, so the folder being removed is
    // no longer the current one.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Binary mode keeps "\r\n" exactly as written, so the reader's handling of carriage returns is
  // exercised; each call truncates the file.
  void Write(const std::string& text) { std::ofstream("config.ini", std::ios::binary) << text; }
  std::filesystem::path old_, dir_;
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  // With no file, the mutex name falls back to "CV_DOWNLOAD" while every configuration string
  // stays empty.
  EXPECT_EQ(ReadMutexName(), L"CV_DOWNLOAD");
  const Configuration config = ReadConfiguration();
  EXPECT_TRUE(config.updateUrl.empty());
  EXPECT_TRUE(config.regValueName.empty());
  EXPECT_TRUE(config.dirName.empty());
}

TEST_F(ConfigTest, ReadsTheFourKeysOfSectionSettings) {
  // The update key under [other] must be ignored, and the spaces around "=" and the trailing "\r"
  // must be stripped from the values.
  Write("[other]\nupdate=wrong\n[settings]\nupdate = http://h/update.txt\r\nsetup=http://h/setup.txt\n"
        "reg_key=CV_TEST\ndir=CorvellaGame\n");
  const Configuration config = ReadConfiguration();
  EXPECT_EQ(config.updateUrl, L"http://h/update.txt");
  EXPECT_EQ(config.setupUrl, L"http://h/setup.txt");
  EXPECT_EQ(config.regValueName, L"CV_TEST");
  EXPECT_EQ(config.dirName, L"CorvellaGame");
  // The mutex name comes from reg_key.
  EXPECT_EQ(ReadMutexName(), L"CV_TEST");
}

TEST_F(ConfigTest, PresentButEmptyKeyIsEmptyNotDefault) {
  Write("[settings]\nreg_key=\n");
  // A reg_key with nothing after "=" yields an empty name, not the default.
  EXPECT_EQ(ReadMutexName(), L"");
}

TEST_F(ConfigTest, LongValuesAreCutTo511Characters) {
  // 600 characters are written and 511 are expected back.
  Write("[settings]\ndir=" + std::string(600, 'x') + "\n");
  EXPECT_EQ(ReadConfigString(L"dir", L""), std::wstring(511, L'x'));
}

// How many files are fetched at the same time: a number is clamped to 1..8,
// anything else (or nothing) gives the default.
TEST_F(ConfigTest, ConnectionsAreClampedAndAnythingElseGivesTheDefault) {
  const struct {
    const char* line;  // nullptr: no such key
    int expected;
  } cases[] = {
      {nullptr, kDefaultConnections},
      {"connections=", kDefaultConnections},
      {"connections=1", 1},
      {"connections=6", 6},
      {"connections = 8 ", 8},
      {"connections=+3", 3},
      {"connections=007", 7},
      {"connections=0", 1},
      {"connections=-4", 1},
      {"connections=9", 8},
      {"connections=123456789012345678901234567890", 8},
      {"connections=four", kDefaultConnections},
      {"connections=3x", kDefaultConnections},
      {"connections=2.5", kDefaultConnections},
      {"connections=-", kDefaultConnections},
      {"connections=0x8", kDefaultConnections},
  };
  for (const auto& c : cases) {
    // The update line keeps [settings] non-empty in the case that adds no connections key.
    Write(std::string("[settings]\nupdate=u\n") + (c.line ? c.line : "") + "\n");
    // The streamed text names the failing line, or "(none)".
    EXPECT_EQ(ReadConfiguration().connections, c.expected) << (c.line ? c.line : "(none)");
  }
  // Checked at compile time: the default lies within the clamp range.
  static_assert(kMinConnections <= kDefaultConnections && kDefaultConnections <= kMaxConnections);
}

}  // namespace
}  // namespace cv
