// The game folder's guards: its protected DACL (as text, and the rule that
// tells a DACL others may write through), which folders are the game's own,
// and links below the download folder, which are never followed (real
// symbolic links, the check and the download against the test server).
#include "workflow_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder_security.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "workflow/digest_record.h"
#include "workflow/folder_choice.h"
#include "workflow/ui_texts.h"

namespace cvtest {
namespace {

using cv::AccessEntry;
using cv::FolderAccess;
using Kind = cv::AccessEntry::Kind;

constexpr std::uint8_t kBelow = cv::kObjectInherit | cv::kContainerInherit;
constexpr const wchar_t* kAuthenticatedUsers = L"S-1-5-11";
constexpr const wchar_t* kEveryone = L"S-1-1-0";
constexpr const wchar_t* kSomeUser = L"S-1-5-21-1004336348-1177238915-682003330-1001";

FolderAccess OwnedByAdministrators(std::vector<AccessEntry> entries) {
  return FolderAccess{cv::kAdministratorsSid, std::move(entries)};
}

TEST(GameFolderSddl, TextTable) {
  const struct {
    const char* name;
    FolderAccess access;
    bool withOwner;
    const wchar_t* text;
  } cases[] = {
      {"game folder, with its owner", cv::GameFolderAccess(), true,
       L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {"game folder as it is made", cv::GameFolderAccess(), false,
       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {"deny, inherit-only, no-propagate, inherited and another trustee",
       OwnedByAdministrators({{Kind::Deny, kAuthenticatedUsers, 0x2, kBelow | cv::kInheritOnly},
                              {Kind::Allow, kSomeUser, 0x1301bf, cv::kObjectInherit | cv::kNoPropagateInherit},
                              {Kind::Allow, cv::kUsersSid, 0x1200a9, cv::kInherited}}),
       true, L"O:BAD:P(D;OICIIO;0x2;;;S-1-5-11)(A;OINP;0x1301bf;;;S-1-5-21-1004336348-1177238915-682003330-1001)"
             L"(A;ID;0x1200a9;;;BU)"},
      {"an entry of another type is left out", OwnedByAdministrators({{Kind::Other, L"", 0x1f01ff, 0}}), true,
       L"O:BAD:P"},
      {"no DACL at all", FolderAccess{cv::kSystemSid, std::nullopt}, true, L"O:SYD:PNO_ACCESS_CONTROL"},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::ProtectedSddl(c.access, c.withOwner), c.text) << c.name;
}

TEST(GameFolderSddl, WhoMayWriteTable) {
  const AccessEntry admins{Kind::Allow, cv::kAdministratorsSid, cv::kFileAllAccess, kBelow};
  const AccessEntry system{Kind::Allow, cv::kSystemSid, cv::kFileAllAccess, kBelow};
  const auto withAdmins = [&](AccessEntry e) { return OwnedByAdministrators({system, admins, e}); };
  const struct {
    const char* name;
    FolderAccess access;
    bool others;
  } cases[] = {
      {"the game folder's own", cv::GameFolderAccess(), false},
      {"system and administrators alone", OwnedByAdministrators({system, admins}), false},
      {"an empty DACL", OwnedByAdministrators({}), false},
      {"owned by the system", FolderAccess{cv::kSystemSid, std::vector<AccessEntry>{admins}}, false},
      {"users read and run below", withAdmins({Kind::Allow, cv::kUsersSid, cv::kFileReadAndExecute, kBelow}), false},
      {"everyone reads attributes and lists", withAdmins({Kind::Allow, kEveryone, 0x1200a9 | 0x80, 0}), false},
      {"a deny entry for users", withAdmins({Kind::Deny, cv::kUsersSid, cv::kFileAllAccess, kBelow}), false},
      {"another type that only reads", withAdmins({Kind::Other, L"", 0x120089, 0}), false},
      // A drive root's entry as a folder below it inherits it.
      {"authenticated users modify, inherited",
       withAdmins({Kind::Allow, kAuthenticatedUsers, 0x1301bf, kBelow | cv::kInherited}), true},
      {"users create files only below (inherit-only)",
       withAdmins({Kind::Allow, cv::kUsersSid, 0x2, kBelow | cv::kInheritOnly}), true},
      {"users append or add a folder", withAdmins({Kind::Allow, cv::kUsersSid, 0x4, 0}), true},
      {"users write extended attributes", withAdmins({Kind::Allow, cv::kUsersSid, 0x10, 0}), true},
      {"users delete children", withAdmins({Kind::Allow, cv::kUsersSid, 0x40, 0}), true},
      {"users write attributes", withAdmins({Kind::Allow, cv::kUsersSid, 0x100, 0}), true},
      {"users delete", withAdmins({Kind::Allow, cv::kUsersSid, 0x10000, 0}), true},
      {"users change the DACL", withAdmins({Kind::Allow, cv::kUsersSid, 0x40000, 0}), true},
      {"users take ownership", withAdmins({Kind::Allow, cv::kUsersSid, 0x80000, 0}), true},
      {"everyone generic write", withAdmins({Kind::Allow, kEveryone, 0x40000000, 0}), true},
      {"everyone generic all", withAdmins({Kind::Allow, kEveryone, 0x10000000, 0}), true},
      {"another type that writes", withAdmins({Kind::Other, L"", 0x2, 0}), true},
      {"a user owns it", FolderAccess{kSomeUser, cv::GameFolderAccess().dacl}, true},
      {"an owner not known", FolderAccess{L"", cv::GameFolderAccess().dacl}, true},
      {"no DACL at all", FolderAccess{cv::kAdministratorsSid, std::nullopt}, true},
      {"a deny does not outweigh an allow of a user",
       OwnedByAdministrators({{Kind::Deny, kEveryone, 0x2, 0}, {Kind::Allow, kSomeUser, 0x2, 0}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::LetsOthersWrite(c.access), c.others) << c.name;
}

TEST(GameFolderSddl, WhichFolderIsTheGamesOwn) {
  const std::vector<std::wstring> roots = {L"C:\\", L"D:\\", L""};
  const struct {
    const wchar_t* folder;
    const wchar_t* dirName;
    bool game;
  } cases[] = {
      {L"C:\\Corvella\\", L"Corvella", true},
      {L"D:\\Corvella\\", L"Corvella", true},
      {L"c:\\CORVELLA\\", L"Corvella", true},
      {L"C:\\Games\\Corvella\\", L"Games\\Corvella", true},
      {L"E:\\Corvella\\", L"Corvella", false},           // not a drive of the machine
      {L"C:\\Games\\Corvella\\", L"Corvella", false},    // chosen by the player, deeper down
      {L"C:\\Corvella\\data\\", L"Corvella", false},
      {L"C:\\Corvella", L"Corvella", false},
      {L"C:\\Corvellas\\", L"Corvella", false},
      {L"C:\\\\", L"", false},                          // an empty name: the drive root itself
      {L"C:\\", L"", false},
      {L"Corvella\\", L"Corvella", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::IsGameFolder(c.folder, c.dirName, roots), c.game) << cv::WideToUtf8(c.folder);
}

TEST(ReachedThroughLink, RealLinksTable) {
  const std::filesystem::path base = MakeTempFolder("cv_links");
  const auto root = base / "game";
  const auto outside = base / "outside";
  std::filesystem::create_directories(root / "plain" / "deeper");
  std::filesystem::create_directories(outside / "deeper");
  WriteAll(outside / "file.bin", "someone else's");
  WriteAll(root / "plain" / "own.bin", "the game's");
  std::filesystem::create_directory_symlink(outside, root / "linked");
  std::filesystem::create_symlink(outside / "file.bin", root / "plain" / "file.bin");
  std::filesystem::create_symlink(base / "nowhere", root / "dangling.bin");
  std::filesystem::create_directory_symlink(root, base / "root-link");
  const std::wstring dir = W(root.string()) + L"\\";
  const struct {
    const char* name;
    std::wstring root, path;
    bool link;
  } cases[] = {
      {"a plain file", dir, dir + L"plain\\own.bin", false},
      {"nothing there yet", dir, dir + L"plain\\deeper\\new\\new.bin", false},
      {"a folder on the way", dir, dir + L"linked\\deeper\\file.bin", true},
      {"the folder itself", dir, dir + L"linked\\", true},
      {"the file itself", dir, dir + L"plain\\file.bin", true},
      {"a link that leads nowhere", dir, dir + L"dangling.bin", true},
      {"the root is not asked", W((base / "root-link").string()) + L"\\",
       W((base / "root-link").string()) + L"\\plain\\own.bin", false},
      {"a path outside the root", dir, W((outside / "file.bin").string()), true},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::ReachedThroughLink(c.root, c.path), c.link) << c.name;
  EXPECT_TRUE(cv::IsLink(dir + L"linked\\")) << "a trailing separator is not followed";
  EXPECT_FALSE(cv::IsLink(dir + L"plain"));
  EXPECT_FALSE(cv::IsLink(dir + L"missing"));
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

class FolderGuardTest : public WorkflowTest {
 protected:
  // The game's own folder on drive C: (the configured `dir` is "Corvella").
  std::filesystem::path GameFolder() const { return driveC / "Corvella"; }
  // The same in the Windows form the program builds it in, made on disk.
  std::wstring GameDir() {
    std::filesystem::create_directories(GameFolder());
    return RootOf(driveC) + L"Corvella\\";
  }
};

// The folder the program makes, and the game folder it finds again, are
// protected before the check reads anything; a folder the player chose is
// left as it is.
TEST_F(FolderGuardTest, OnlyTheGamesOwnFolderIsProtected) {
  const std::string a = Serve("a.bin", 3000, 41);
  PublishManifest({Entry("a.bin", a)});
  cv::ChooseDefaultFolder(*session);
  const std::wstring game = RootOf(driveC) + L"Corvella\\";
  ASSERT_EQ(session->downloadDir.Get(), game);
  EXPECT_EQ(services.FoldersCreated(), std::vector<std::wstring>{game});
  RunCheck();
  EXPECT_EQ(services.FoldersProtected(), std::vector<std::wstring>{game});

  // The player's own folder, and a drive root chosen with an empty name.
  const std::wstring mine = Folder(driveC / "mine");
  session->downloadDir.Set(mine);
  RunCheck();
  session->downloadDir.Set(RootOf(driveD));
  RunCheck();
  EXPECT_EQ(services.FoldersProtected(), std::vector<std::wstring>{game});
  EXPECT_TRUE(session->phase.Checked());
}

// A game folder that others could write until it was protected now may hold
// a record written by someone else: it is not read, and every present file
// is hashed. A folder that was already protected (or cannot be) keeps it.
TEST_F(FolderGuardTest, RecordOfAFolderOthersCouldWriteIsNotTrusted) {
  const struct {
    cv::FolderProtection answer;
    bool needsDownload;
  } cases[] = {
      {cv::FolderProtection::Kept, false},
      {cv::FolderProtection::Failed, false},
      {cv::FolderProtection::Replaced, true},
  };
  const std::wstring dir = GameDir();
  const std::string a = Serve("a.bin", 3000, 42);
  PublishManifest({Entry("a.bin", a)});
  for (const auto& c : cases) {
    // Someone else's a.bin, and a record that vouches for it.
    WriteAll(GameFolder() / "a.bin", std::string(3000, 'e'));
    cv::DigestRecord forged;
    const std::optional<cv::FileStamp> stamp = cv::StampOf(dir + L"a.bin");
    ASSERT_TRUE(stamp);
    forged.Set(L"a.bin", *stamp, Md5Hex(a));
    ASSERT_TRUE(forged.Save(dir));
    services.SetProtectionAnswer(c.answer);
    // Each case a run of its own (a complete folder is checked again only at the next run).
    FreshProgramState(dir);
    RunCheck();
    ASSERT_EQ(List().size(), 1u);
    EXPECT_EQ(List()[0].needsDownload, c.needsDownload) << static_cast<int>(c.answer);
    if (c.needsDownload) {
      // The record now says what was found.
      EXPECT_FALSE(cv::DigestRecord::Load(dir).Find(L"a.bin", *stamp).has_value());
    }
  }
}

// A link in the game folder's place leads somewhere else: the check writes
// nothing there, the folder is forgotten, and the player is told to choose
// another; the check's busy texts do not stay behind.
TEST_F(FolderGuardTest, GameFolderThatIsALinkIsNotUsed) {
  const auto target = base / "elsewhere";
  std::filesystem::create_directories(target);
  WriteAll(target / "theirs.bin", "someone else's");
  std::filesystem::create_directory_symlink(target, GameFolder());
  const std::string a = Serve("a.bin", 3000, 43);
  PublishManifest({Entry("a.bin", a)});
  services.SetRegistryValue(L"CV_TEST", RootOf(driveC) + L"Corvella\\");
  session->downloadDir.Set(RootOf(driveC) + L"Corvella\\");
  RunCheck();
  EXPECT_TRUE(session->downloadDir.Get().empty());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");
  EXPECT_EQ(ui.Text(cv::kFolderLabel), L"请设置下载路径");
  EXPECT_EQ(ui.Text(cv::kStatusLabel), L"");
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载路径不存在!\n请重新选择下载路径!");
  EXPECT_EQ(ui.Boxes()[0].owner, cv::BoxOwner::MainWindow);
  for (int id : {cv::kStartButton, cv::kFolderButton}) {
    EXPECT_TRUE(ui.Get(id).visible) << id;
    EXPECT_TRUE(ui.Get(id).enabled) << id;
  }
  EXPECT_TRUE(services.FoldersProtected().empty());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(target)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"theirs.bin"});
}

// A link below the download folder, where the check and the download would
// read, write or delete: the linked folder on the way, the listed file, its
// partial file, sidecar and patch record. Each leads to a copy of the right
// bytes (or a would-be partial file) outside: the check never counts the
// file current, the download tells the file in the way with the text for a
// file that cannot be written, and nothing outside is written or deleted.
// Once the link is gone the next press downloads the file.
struct LinkCase {
  const char* name;
  const char* linkAt;   // relative to the download folder
  const char* toldAt;   // the file the box names
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinksBelowTheFolder : public FolderGuardTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinksBelowTheFolder, AreFilesInTheWay) {
  const LinkCase& c = GetParam();
  const std::wstring dir = GameDir();
  // Large enough for a sidecar.
  const std::string a = Serve("data\\a.bin", 1536 * 1024, 44);
  PublishManifest({SizedEntry("data\\a.bin", a)});
  const auto outside = base / "outside";
  const std::string theirs = a.substr(0, 4096);
  WriteAll(outside / "a.bin", a);  // would count as current through the link
  WriteAll(outside / "a.bin.tmp", theirs);
  WriteAll(outside / "a.bin.des", Md5Hex(a));
  WriteAll(outside / "a.bin.dlt", theirs);
  std::filesystem::create_directories(GameFolder() / "data");
  const std::string linkAt = c.linkAt;
  const auto link = GameFolder() / linkAt;
  if (linkAt == "data") {
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(outside, link);
  } else {
    std::filesystem::create_symlink(outside / link.filename(), link);
  }
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(outside)) files[e.path().filename().string()] = ReadAll(e.path());
    return files;
  };
  const auto before = snapshot();

  CheckAndStart(dir);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].needsDownload, 1) << "a file reached through a link is never current";
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, cv::FileFailedText(dir + cv::Utf8ToWide(c.toldAt).value()));
  EXPECT_TRUE(services.BrowserLog().empty()) << "a file in the way: its message alone";
  EXPECT_EQ(session->statusLog.Get(), L"S");
  EXPECT_EQ(snapshot(), before) << "nothing written or deleted through the link";
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  std::filesystem::remove(link);
  std::filesystem::create_directories(GameFolder() / "data");
  cv::OnStartButton(*session);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(GameFolder() / "data" / "a.bin"), a);
  EXPECT_EQ(snapshot(), before);
}

// clang-format off
const LinkCase kLinkCases[] = {
  {"FolderOnTheWay", "data", "data\\a.bin"},
  {"ListedFile", "data/a.bin", "data\\a.bin"},
  {"PartialFile", "data/a.bin.tmp", "data\\a.bin.tmp"},
  {"Sidecar", "data/a.bin.des", "data\\a.bin.des"},
  {"PatchRecord", "data/a.bin.dlt", "data\\a.bin.dlt"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, LinksBelowTheFolder, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The check makes no folder through a linked one: a listed file in a folder
// that is not there yet below the link.
TEST_F(FolderGuardTest, NoFolderIsMadeThroughALink) {
  const std::wstring dir = GameDir();
  const auto outside = base / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, GameFolder() / "data");
  const std::string b = Serve("data\\new\\b.bin", 2000, 45);
  PublishManifest({Entry("data\\new\\b.bin", b)});
  session->downloadDir.Set(dir);
  RunCheck();
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].needsDownload, 1);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace cvtest
