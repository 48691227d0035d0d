// The held file of the Win32 services, which the installer's start relies
// on: while it is held, no program can write, delete or rename it, nor
// rename another file over it; what is read through it is what it holds; a
// folder, a link or a file another program has open for writing is never
// held; and the held file starts as a program.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/services_win.h"
#include "workflow/services.h"

namespace {

namespace fs = std::filesystem;

class HeldFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("cv_held_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::wstring Path(const char* name) const { return (dir / name).wstring(); }
  void Write(const char* name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  static std::string ReadWhole(cv::IHeldFile& file) {
    std::string bytes;
    unsigned char buffer[7];  // small: the file comes in several reads
    for (;;) {
      const std::optional<std::size_t> got = file.Read(buffer, sizeof buffer);
      if (!got) return "read failed";
      if (*got == 0) return bytes;
      bytes.append(reinterpret_cast<const char*>(buffer), *got);
    }
  }

  fs::path dir;
  cv::ISystemServices& sys = cv::Win32SystemServices();
};

TEST_F(HeldFileTest, NothingReplacesAHeldFileUntilItIsLetGo) {
  Write("Setup.exe", "the listed bytes of the installer");
  Write("other.exe", "another program");
  const std::wstring setup = Path("Setup.exe");
  const std::wstring other = Path("other.exe");
  cv::FileHold hold = sys.HoldFile(setup);
  ASSERT_TRUE(hold.file);
  EXPECT_EQ(hold.fault, cv::FileFault::None);

  struct Attempt {
    const char* name;
    std::function<bool()> replace;  // true when the replacement went through
  };
  const Attempt attempts[] = {
      {"copy over it", [&] { return ::CopyFileW(other.c_str(), setup.c_str(), FALSE) != FALSE; }},
      {"open it for writing",
       [&] {
         HANDLE h = ::CreateFileW(setup.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         ::CloseHandle(h);
         return true;
       }},
      {"delete it", [&] { return ::DeleteFileW(setup.c_str()) != FALSE; }},
      {"rename it away", [&] { return ::MoveFileW(setup.c_str(), Path("moved.exe").c_str()) != FALSE; }},
      {"rename another over it",
       [&] { return ::MoveFileExW(other.c_str(), setup.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE; }},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(a.replace());
  }
  EXPECT_EQ(ReadWhole(*hold.file), "the listed bytes of the installer");

  hold.file.reset();
  EXPECT_TRUE(::CopyFileW(other.c_str(), setup.c_str(), FALSE));
}

TEST_F(HeldFileTest, OnlyARegularFileThatNoOneWritesIsHeld) {
  Write("Setup.exe", "bytes");
  fs::create_directory(dir / "folder.exe");
  struct Case {
    const char* name;
    std::wstring path;
    cv::FileFault fault;
  };
  const Case cases[] = {
      {"missing", Path("missing.exe"), cv::FileFault::Other},
      {"a folder", Path("folder.exe"), cv::FileFault::Folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::FileHold hold = sys.HoldFile(c.path);
    EXPECT_FALSE(hold.file);
    EXPECT_EQ(hold.fault, c.fault);
  }

  {
    // Another program has it open for writing (and lets everyone share it).
    HANDLE writer = ::CreateFileW(Path("Setup.exe").c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const cv::FileHold hold = sys.HoldFile(Path("Setup.exe"));
    EXPECT_FALSE(hold.file);
    EXPECT_EQ(hold.fault, cv::FileFault::InUse);
    ::CloseHandle(writer);
  }

  // A symbolic link to the file, where the system makes one.
  if (::CreateSymbolicLinkW(Path("link.exe").c_str(), Path("Setup.exe").c_str(), 0)) {
    const cv::FileHold hold = sys.HoldFile(Path("link.exe"));
    EXPECT_FALSE(hold.file);
  }
}

TEST_F(HeldFileTest, AHeldProgramStartsWhileHeld) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring program = Path("Setup.exe");
  ASSERT_TRUE(::CopyFileW((std::wstring(system) + L"\\hostname.exe").c_str(), program.c_str(), FALSE));
  Write("notes.txt", "not a program");

  const cv::FileHold hold = sys.HoldFile(program);
  ASSERT_TRUE(hold.file);
  EXPECT_TRUE(hold.file->StartProgram(L"\"" + program + L"\""));
  const cv::FileHold text = sys.HoldFile(Path("notes.txt"));
  ASSERT_TRUE(text.file);
  EXPECT_FALSE(text.file->StartProgram(L"\"" + Path("notes.txt") + L"\""));
}

}  // namespace
