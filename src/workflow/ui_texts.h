// Every text the program shows: labels, status texts, message boxes and
// their captions. Written for Chinese-language Windows systems; used as they
// stand.
#pragma once

#include <string>

namespace cv {

// The caption of the boxes that the window's own commands raise.
inline constexpr const wchar_t* kAppName = L"Cv_Download";

// Folder label and folder choice.
inline constexpr const wchar_t* kNoFolderLabel = L"请设置下载路径";
inline std::wstring FolderLabelText(const std::wstring& folder) { return L"保存路径:" + folder; }
inline constexpr const wchar_t* kChooseFolderTitle = L"请选择下载路径:";
inline constexpr const wchar_t* kChooseFolderFirst = L"请先选择下载路径";
inline constexpr const wchar_t* kFolderGone = L"下载路径不存在!\n请重新选择下载路径!";

// The check.
inline constexpr const wchar_t* kCheckingText = L"检测中...约3-5分钟";
inline constexpr const wchar_t* kManifestFailed = L"读取配置文件失败!\n请检查网络连接!";
inline constexpr const wchar_t* kMaintenance = L"服务器维护，暂时无可用更新!\n请稍后重新下载!";
inline constexpr const wchar_t* kNoSpaceChooseAnother = L"磁盘空间不足，请重新选择下载目录!";

// The download.
inline constexpr const wchar_t* kPausedText = L"下载暂停";
inline constexpr const wchar_t* kCompleteText = L"下载完成!";
inline constexpr const wchar_t* kNetworkFailed = L"下载失败!\n请检查网络连接后重试!";
inline constexpr const wchar_t* kDownloadAgain = L"下载失败!\n请重新下载!";
inline constexpr const wchar_t* kDiskFull = L"磁盘空间不足!\n请释放空间!";
inline std::wstring FileInUseText(const std::wstring& path) { return L"请关闭正在使用" + path + L"文件的程序后重试!"; }
// A folder stands where a game file (or its partial file) must be written.
inline std::wstring FolderInPlaceText(const std::wstring& path) {
  return path + L"是一个文件夹!\n请移走或重命名该文件夹后重试!";
}
// Any other file failure (no rights, a bad name, a device error).
inline std::wstring FileFailedText(const std::wstring& path) { return L"无法写入" + path + L"文件!\n请检查该文件后重试!"; }
inline std::wstring CountdownText(int seconds) { return std::to_wstring(seconds) + L"秒后启动安装程序"; }
inline constexpr const wchar_t* kStalledSpeed = L"速度:0KB/s";
// The status label while transfers wait to try again after a failure of the
// network or the server (the program tries again by itself for about a
// minute before it tells the player).
inline constexpr const wchar_t* kRetryWaitText = L"速度:0KB/s 网络中断,正在重试";
inline constexpr const wchar_t* kBelowOneKbSpeed = L"速度:<1KB/s";
inline std::wstring SpeedKbText(int kbPerSecond) { return L"速度:" + std::to_wstring(kbPerSecond) + L"KB/s"; }

// Closing and the installer.
inline constexpr const wchar_t* kCloseQuestion = L"下载未完成,是否仍要关闭?";
inline constexpr const wchar_t* kCloseCaption = L"关闭";
// Every file is in place; the next run finds them and offers the installer.
inline constexpr const wchar_t* kInstallerFailed = L"启动安装程序失败!\n文件已下载完成,请重新运行本程序进行安装!";

}  // namespace cv
