// Reading ".\config.ini" from the current folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/config.h"
#include "workflow/globals.h"

namespace cv {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("cv_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    ResetGlobals();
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
  ReadSettings();
  EXPECT_TRUE(g_updateUrl.Get().empty());
  EXPECT_TRUE(g_regValueName.Get().empty());
  EXPECT_TRUE(g_dirName.Get().empty());
}

TEST_F(ConfigTest, ReadsTheFourKeysOfSectionSettings) {
  Write("[other]\nupdate=wrong\n[settings]\nupdate = http://h/update.txt\r\nsetup=http://h/setup.txt\n"
        "reg_key=CV_TEST\ndir=CorvellaGame\n");
  ReadSettings();
  EXPECT_EQ(g_updateUrl.Get(), L"http://h/update.txt");
  EXPECT_EQ(g_setupUrl.Get(), L"http://h/setup.txt");
  EXPECT_EQ(g_regValueName.Get(), L"CV_TEST");
  EXPECT_EQ(g_dirName.Get(), L"CorvellaGame");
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
