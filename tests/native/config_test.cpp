// Reading ".\config.ini" from the current folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config.h"

namespace cv {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("cv_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text) { std::ofstream("config.ini", std::ios::binary) << text; }
  std::filesystem::path old_, dir_;
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  EXPECT_EQ(ReadMutexName(), L"CV_DOWNLOAD");
  const Configuration config = ReadConfiguration();
  EXPECT_TRUE(config.updateUrl.empty());
  EXPECT_TRUE(config.regValueName.empty());
  EXPECT_TRUE(config.dirName.empty());
}

TEST_F(ConfigTest, ReadsTheFourKeysOfSectionSettings) {
  Write("[other]\nupdate=wrong\n[settings]\nupdate = http://h/update.txt\r\nsetup=http://h/setup.txt\n"
        "reg_key=CV_TEST\ndir=CorvellaGame\n");
  const Configuration config = ReadConfiguration();
  EXPECT_EQ(config.updateUrl, L"http://h/update.txt");
  EXPECT_EQ(config.setupUrl, L"http://h/setup.txt");
  EXPECT_EQ(config.regValueName, L"CV_TEST");
  EXPECT_EQ(config.dirName, L"CorvellaGame");
  EXPECT_EQ(ReadMutexName(), L"CV_TEST");
}

TEST_F(ConfigTest, PresentButEmptyKeyIsEmptyNotDefault) {
  Write("[settings]\nreg_key=\n");
  EXPECT_EQ(ReadMutexName(), L"");
}

TEST_F(ConfigTest, LongValuesAreCutTo511Characters) {
  Write("[settings]\ndir=" + std::string(600, 'x') + "\n");
  EXPECT_EQ(ReadConfigString(L"dir", L""), std::wstring(511, L'x'));
}

}  // namespace
}  // namespace cv
