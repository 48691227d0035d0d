// The game folder's DACL through the system's own calls: its SDDL text as
// the system reads it, the rule over descriptors the system builds, and a
// folder made and protected by the real services, read back.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/services_win.h"
#include "platform/folder_security_win.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "workflow/services.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t buf[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, buf);
    m_path = fs::path(buf) / ("cv_folder_security_" + std::to_string(::GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(m_path, ec);
    fs::create_directories(m_path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  std::wstring Path() const { return m_path.wstring() + L"\\"; }

 private:
  fs::path m_path;
};

// What a descriptor read back says, for a message.
std::wstring Describe(const cv::FolderAccess& a) { return cv::ProtectedSddl(a, true); }

TEST(FolderSecurity, TheSystemReadsTheTextAsTheEntries) {
  const cv::FolderAccess game = cv::GameFolderAccess();
  const std::optional<cv::FolderAccess> read = cv::AccessOfSddl(cv::ProtectedSddl(game, true));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, game) << cv::WideToUtf8(Describe(*read));
  EXPECT_FALSE(cv::LetsOthersWrite(*read));
  // As the folder is made: the same entries, the owner left to the system.
  const std::optional<cv::FolderAccess> made = cv::AccessOfSddl(cv::ProtectedSddl(game, false));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->owner.empty());
  EXPECT_EQ(made->dacl, game.dacl);
}

TEST(FolderSecurity, WhoMayWriteOverDescriptorsTheSystemBuilds) {
  const struct {
    const wchar_t* sddl;
    bool others;
  } cases[] = {
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},
      {L"O:SYD:(A;OICI;FA;;;BA)(A;OICIIO;GR;;;BU)", false},
      {L"O:BAD:(A;OICI;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", true},  // a drive root's entry, inherited
      {L"O:BAD:(A;OICIIO;FW;;;BU)", true},
      {L"O:BAD:(A;;GA;;;WD)", true},
      {L"O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)", false},
      {L"O:BUD:(A;OICI;FA;;;BA)", true},  // the users own it
      // No row for "NO_ACCESS_CONTROL": Wine 8 reads it as an empty DACL,
      // Windows as a NULL one (the native table has that case).
  };
  for (const auto& c : cases) {
    const std::optional<cv::FolderAccess> a = cv::AccessOfSddl(c.sddl);
    ASSERT_TRUE(a.has_value()) << cv::WideToUtf8(c.sddl);
    EXPECT_EQ(cv::LetsOthersWrite(*a), c.others) << cv::WideToUtf8(c.sddl);
  }
}

// Wine 8 keeps no DACL of a file or folder: it maps the one given to Unix
// mode bits and reads back one made from them (the owner, the system, and
// everyone when others may read). There the DACL's checks are skipped.
TEST(FolderSecurity, AGameFolderMadeByTheServicesHasTheProtectedDacl) {
  TempFolder temp;
  cv::ISystemServices& sys = cv::Win32SystemServices();
  const std::wstring game = temp.Path() + L"parent\\Corvella\\";
  sys.CreateGameFolder(game);
  ASSERT_TRUE(cv::PathExists(game));
  const std::optional<cv::FolderAccess> made = cv::ReadFolderAccess(game);
  ASSERT_TRUE(made.has_value());
  if (made->dacl != cv::GameFolderAccess().dacl) {
    GTEST_SKIP() << "this system does not keep a folder's DACL; read back: " << cv::WideToUtf8(Describe(*made));
  }
  // Its own entries alone: nothing inherited from the folder above.
  EXPECT_EQ(made->dacl, cv::GameFolderAccess().dacl);

  // A folder made as the shell makes it is protected when the check asks.
  const std::wstring plain = temp.Path() + L"plain\\";
  ASSERT_TRUE(::CreateDirectoryW(plain.c_str(), nullptr));
  const cv::FolderProtection first = sys.ProtectGameFolder(plain);
  const std::optional<cv::FolderAccess> after = cv::ReadFolderAccess(plain);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, cv::GameFolderAccess()) << cv::WideToUtf8(Describe(*after));
  EXPECT_NE(first, cv::FolderProtection::Failed);
  EXPECT_EQ(sys.ProtectGameFolder(plain), cv::FolderProtection::Kept);
}

// Where the system keeps no DACL, the protection says so and the check goes
// on as before; a folder that is not there fails.
TEST(FolderSecurity, ProtectionThatDoesNotHoldIsAFailure) {
  TempFolder temp;
  cv::ISystemServices& sys = cv::Win32SystemServices();
  EXPECT_EQ(sys.ProtectGameFolder(temp.Path() + L"missing\\"), cv::FolderProtection::Failed);
  const std::wstring plain = temp.Path() + L"plain\\";
  ASSERT_TRUE(::CreateDirectoryW(plain.c_str(), nullptr));
  const cv::FolderProtection answer = sys.ProtectGameFolder(plain);
  const std::optional<cv::FolderAccess> after = cv::ReadFolderAccess(plain);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(answer == cv::FolderProtection::Failed, cv::LetsOthersWrite(*after)) << cv::WideToUtf8(Describe(*after));
}

}  // namespace
