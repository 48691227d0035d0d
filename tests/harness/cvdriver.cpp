// Test driver: observes and operates Cv_Download's window from outside.
//
// Runs under the same Wine prefix as the program. Reads one command per line
// from standard input and answers each with one line of JSON on standard
// output (UTF-8), so a test keeps one driver open for a whole scenario:
//
//   find MS                 wait up to MS for the visible main window
//   state ID                {"text","enabled","visible","pictures","pos"} of a control
//   click ID                press a button (posted; returns at once); its time is kept
//   until ID MS TEXT        wait up to MS for a control's text to contain TEXT (or one
//                           of several separated by "|"): {"found","text","ms"}, ms
//                           since the last click. The text is read from the window
//                           system, not asked of the program, every millisecond.
//   frames                  {"frames"}: the frames the main window has composed so far
//   key VK | syskey VK      post WM_KEYDOWN / WM_SYSKEYDOWN to the main window
//   post-close              post WM_CLOSE to the main window, as the task bar's
//                           "Close window" and taskkill without /f do
//   msgbox MS               wait up to MS for a message box: {"caption","text","buttons"}
//   answer ok|cancel        press a message box button
//   folder PATH             select PATH in the folder browser (and its edit box), press OK
//   windows                 list visible top-level dialog windows
//   rect                    the main window's screen rectangle
//   gone MS                 wait up to MS for the main window to disappear
//   quit
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "resources/resource_ids.h"

namespace {

const wchar_t kMainTitle[] = L"Corvella极速下载器";
constexpr UINT kTimeout = 2000;
// The main window answers it with the number of frames it has composed.
const wchar_t kFramesComposedMessage[] = L"Cv.TranslucentDialog.FramesComposed";

// When the last click was posted (QueryPerformanceCounter).
LARGE_INTEGER g_lastClick{};

std::string Utf8(const std::wstring& s) {
  if (s.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Json(const std::wstring& s) {
  std::string in = Utf8(s), out = "\"";
  for (char c : in) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The window's text; false when its thread did not answer within kTimeout
// (busy, or the program ending).
bool ReadWindowText(HWND h, std::wstring& text) {
  text.clear();
  DWORD_PTR len = 0;
  if (!::SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTimeout, &len)) return false;
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!::SendMessageTimeoutW(h, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG,
                             kTimeout, &got))
    return false;
  buf.resize(got);
  text = std::move(buf);
  return true;
}

std::wstring WindowText(HWND h) {
  std::wstring text;
  ReadWindowText(h, text);
  return text;
}

std::wstring ClassOf(HWND h) {
  wchar_t cls[64] = {};
  ::GetClassNameW(h, cls, 64);
  return cls;
}

HWND FindMain() {
  HWND h = ::FindWindowW(L"#32770", kMainTitle);
  return h;
}

struct BoxSearch {
  HWND main;
  HWND found;
};

// A message box: a visible dialog-class window other than the main window
// that has a button with IDOK, IDCANCEL or IDYES.
HWND FindMessageBox() {
  BoxSearch s{FindMain(), nullptr};
  ::EnumWindows(
      [](HWND h, LPARAM p) CALLBACK -> BOOL {
        auto* search = reinterpret_cast<BoxSearch*>(p);
        if (h == search->main || !::IsWindowVisible(h) || ClassOf(h) != L"#32770") return TRUE;
        if (::GetDlgItem(h, IDOK) || ::GetDlgItem(h, IDCANCEL) || ::GetDlgItem(h, IDYES)) {
          search->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

std::wstring BoxText(HWND box) {
  std::wstring text;
  ::EnumChildWindows(
      box,
      [](HWND h, LPARAM p) CALLBACK -> BOOL {
        auto* t = reinterpret_cast<std::wstring*>(p);
        if (ClassOf(h) == L"Static" && ::IsWindowVisible(h)) {
          std::wstring s = WindowText(h);
          if (!s.empty()) {
            if (!t->empty()) *t += L"\n";
            *t += s;
          }
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

template <typename F>
bool WaitFor(DWORD ms, F ready) {
  DWORD start = ::GetTickCount();
  for (;;) {
    if (ready()) return true;
    if (::GetTickCount() - start >= ms) return false;
    ::Sleep(20);
  }
}

void Reply(const std::string& json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Error(const char* what) { Reply(std::string("{\"error\":\"") + what + "\"}"); }

// A control of the main window by its name in the tests ("start", "status",
// ...), or by its number.
int ControlId(const std::string& name) {
  static const std::pair<const char*, int> kNames[] = {
      {"start", IDC_START_BUTTON},         {"minimize", IDC_MINIMIZE_BUTTON},
      {"close", IDC_CLOSE_BUTTON},         {"folder", IDC_FOLDER_BUTTON},
      {"game", IDC_GAME_PAGE_BUTTON},      {"folder_label", IDC_FOLDER_LABEL},
      {"progress", IDC_PROGRESS_BAR},      {"status", IDC_STATUS_LABEL},
      {"percent", IDC_PERCENT_LABEL},      {"service", IDC_SERVICE_BUTTON},
      {"browser", IDC_NEWS_BROWSER},
  };
  for (const auto& [n, id] : kNames) {
    if (name == n) return id;
  }
  return std::stoi(name);
}

void Press(HWND button) {
  ::PostMessageW(button, BM_CLICK, 0, 0);
  ::QueryPerformanceCounter(&g_lastClick);
}

double MsSinceClick() {
  LARGE_INTEGER now{}, freq{};
  ::QueryPerformanceCounter(&now);
  ::QueryPerformanceFrequency(&freq);
  return static_cast<double>(now.QuadPart - g_lastClick.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

// The text the window system keeps for a window of another process: no
// message reaches that process, so reading never waits for its UI thread.
std::wstring StoredText(HWND h) {
  wchar_t buf[512] = {};
  int n = ::InternalGetWindowText(h, buf, 512);
  return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool ContainsOneOf(const std::wstring& text, const std::wstring& pieces) {
  size_t start = 0;
  for (;;) {
    size_t bar = pieces.find(L'|', start);
    std::wstring piece = pieces.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start);
    if (!piece.empty() && text.find(piece) != std::wstring::npos) return true;
    if (bar == std::wstring::npos) return false;
    start = bar + 1;
  }
}

void Command(const std::string& verb, const std::string& arg) {
  if (verb == "find") {
    DWORD ms = arg.empty() ? 10000 : static_cast<DWORD>(std::stoul(arg));
    HWND h = nullptr;
    bool ok = WaitFor(ms, [&] {
      h = FindMain();
      return h && ::IsWindowVisible(h);
    });
    Reply(ok ? "{\"found\":true}" : "{\"found\":false}");
  } else if (verb == "state") {
    HWND main = FindMain();
    HWND c = main ? ::GetDlgItem(main, ControlId(arg)) : nullptr;
    if (!c) return Error("no such control");
    // The text (and a progress bar's position) are messages, answered when
    // the window's thread next pumps: the other values are read on both sides
    // of them until they agree, so that a reply never mixes the states before
    // and after one step of that thread (a picture set from before it with the
    // visibility from after it, say).
    const bool isBar = ClassOf(c) == PROGRESS_CLASSW;
    struct Flags {
      unsigned long long pictures;
      bool enabled, visible;
      bool operator==(const Flags&) const = default;
    };
    const auto readFlags = [c] {
      // The start button keeps its picture set's normal id as its user data.
      return Flags{static_cast<unsigned long long>(::GetWindowLongPtrW(c, GWLP_USERDATA)),
                   ::IsWindowEnabled(c) != FALSE, (::GetWindowLongW(c, GWL_STYLE) & WS_VISIBLE) != 0};
    };
    Flags flags{};
    DWORD_PTR pos = 0;
    std::wstring text;
    bool answered = false;
    for (int attempt = 0; attempt < 20; ++attempt) {
      flags = readFlags();
      pos = 0;
      if (isBar) ::SendMessageTimeoutW(c, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, kTimeout, &pos);
      answered = ReadWindowText(c, text);
      if (readFlags() == flags) break;
    }
    Reply("{\"text\":" + Json(text) + ",\"answered\":" + (answered ? "true" : "false") +
          ",\"enabled\":" + (flags.enabled ? "true" : "false") +
          ",\"visible\":" + (flags.visible ? "true" : "false") +
          ",\"pictures\":" + std::to_string(flags.pictures) + ",\"pos\":" + std::to_string(pos) + "}");
  } else if (verb == "click") {
    HWND main = FindMain();
    HWND c = main ? ::GetDlgItem(main, ControlId(arg)) : nullptr;
    if (!c) return Error("no such control");
    Press(c);
    Reply("{\"ok\":true}");
  } else if (verb == "until") {
    auto sp = arg.find(' ');
    if (sp == std::string::npos) return Error("until ID MS TEXT");
    auto sp2 = arg.find(' ', sp + 1);
    if (sp2 == std::string::npos) return Error("until ID MS TEXT");
    HWND main = FindMain();
    HWND c = main ? ::GetDlgItem(main, ControlId(arg.substr(0, sp))) : nullptr;
    if (!c) return Error("no such control");
    const DWORD ms = static_cast<DWORD>(std::stoul(arg.substr(sp + 1, sp2 - sp - 1)));
    const std::wstring pieces = Wide(arg.substr(sp2 + 1));
    const DWORD start = ::GetTickCount();
    std::wstring text;
    for (;;) {
      text = StoredText(c);
      if (ContainsOneOf(text, pieces)) {
        const double elapsed = MsSinceClick();
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", elapsed);
        return Reply("{\"found\":true,\"text\":" + Json(text) + ",\"ms\":" + buf + "}");
      }
      if (::GetTickCount() - start >= ms) return Reply("{\"found\":false,\"text\":" + Json(text) + "}");
      ::Sleep(1);
    }
  } else if (verb == "frames") {
    HWND main = FindMain();
    if (!main) return Error("no main window");
    DWORD_PTR frames = 0;
    if (!::SendMessageTimeoutW(main, ::RegisterWindowMessageW(kFramesComposedMessage), 0, 0, SMTO_ABORTIFHUNG,
                               kTimeout, &frames))
      return Error("no answer");
    Reply("{\"frames\":" + std::to_string(static_cast<unsigned long long>(frames)) + "}");
  } else if (verb == "key" || verb == "syskey") {
    HWND main = FindMain();
    if (!main) return Error("no main window");
    UINT vk = static_cast<UINT>(std::stoul(arg));
    if (verb == "key") {
      ::PostMessageW(main, WM_KEYDOWN, vk, 1);
      ::PostMessageW(main, WM_KEYUP, vk, 0xC0000001);
    } else {
      ::PostMessageW(main, WM_SYSKEYDOWN, vk, 0x20000001);
      ::PostMessageW(main, WM_SYSKEYUP, vk, 0xE0000001);
    }
    Reply("{\"ok\":true}");
  } else if (verb == "post-close") {
    HWND main = FindMain();
    if (!main) return Error("no main window");
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    Reply("{\"ok\":true}");
  } else if (verb == "msgbox") {
    DWORD ms = arg.empty() ? 10000 : static_cast<DWORD>(std::stoul(arg));
    HWND box = nullptr;
    // Wait until the box is visible and its text is filled in.
    bool ok = WaitFor(ms, [&] {
      box = FindMessageBox();
      return box && !BoxText(box).empty();
    });
    if (!ok) return Reply("{\"found\":false}");
    std::string buttons = "[";
    for (int id : {IDOK, IDCANCEL, IDYES, IDNO}) {
      if (::GetDlgItem(box, id)) {
        if (buttons.size() > 1) buttons += ",";
        buttons += std::to_string(id);
      }
    }
    buttons += "]";
    Reply("{\"found\":true,\"caption\":" + Json(WindowText(box)) + ",\"text\":" + Json(BoxText(box)) +
          ",\"buttons\":" + buttons + ",\"owned\":" + (::GetWindow(box, GW_OWNER) ? "true" : "false") + "}");
  } else if (verb == "answer") {
    HWND box = FindMessageBox();
    if (!box) return Error("no message box");
    HWND b = ::GetDlgItem(box, arg == "cancel" ? IDCANCEL : IDOK);
    if (!b) return Error("no such button");
    Press(b);
    WaitFor(3000, [&] { return !::IsWindow(box) || !::IsWindowVisible(box); });
    Reply("{\"ok\":true}");
  } else if (verb == "folder") {
    // The shell's folder browser: a dialog with an edit box (BIF_EDITBOX).
    HWND dlg = nullptr;
    HWND edit = nullptr;
    bool ok = WaitFor(10000, [&] {
      dlg = FindMessageBox();
      if (!dlg) return false;
      edit = ::FindWindowExW(dlg, nullptr, L"Edit", nullptr);
      return edit != nullptr;
    });
    if (!ok) return Error("no folder browser");
    std::wstring path = Wide(arg);
    ::SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), SMTO_ABORTIFHUNG, kTimeout,
                          nullptr);
    // Wine's browser returns the item selected in its tree, not the edit
    // box's text: select the path too (BFFM_SETSELECTIONW, whose string must
    // lie in the browser's own process).
    DWORD pid = 0;
    ::GetWindowThreadProcessId(dlg, &pid);
    if (HANDLE process = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, pid)) {
      const SIZE_T bytes = (path.size() + 1) * sizeof(wchar_t);
      if (void* remote = ::VirtualAllocEx(process, nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {
        if (::WriteProcessMemory(process, remote, path.c_str(), bytes, nullptr)) {
          ::SendMessageTimeoutW(dlg, WM_USER + 103 /* BFFM_SETSELECTIONW */, TRUE, reinterpret_cast<LPARAM>(remote),
                                SMTO_ABORTIFHUNG, kTimeout, nullptr);
        }
        // Left allocated: the browser may still read it; the process ends soon.
      }
      ::CloseHandle(process);
    }
    Press(::GetDlgItem(dlg, IDOK));
    WaitFor(5000, [&] { return !::IsWindow(dlg) || !::IsWindowVisible(dlg); });
    Reply("{\"ok\":true}");
  } else if (verb == "windows") {
    std::string out = "[";
    ::EnumWindows(
        [](HWND h, LPARAM p) CALLBACK -> BOOL {
          auto* o = reinterpret_cast<std::string*>(p);
          if (::IsWindowVisible(h)) {
            if (o->size() > 1) *o += ",";
            *o += "{\"class\":" + Json(ClassOf(h)) + ",\"title\":" + Json(WindowText(h)) + "}";
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    Reply(out + "]");
  } else if (verb == "rect") {
    HWND main = FindMain();
    RECT r{};
    if (!main || !::GetWindowRect(main, &r)) return Error("no main window");
    POINT origin{0, 0};
    ::ClientToScreen(main, &origin);
    // The companion: a visible captionless popup owned by the main window.
    struct Search {
      HWND main;
      HWND found;
    } search{main, nullptr};
    ::EnumWindows(
        [](HWND h, LPARAM p) CALLBACK -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          if (h != s->main && ::GetWindow(h, GW_OWNER) == s->main && ::IsWindowVisible(h) &&
              !(::GetWindowLongW(h, GWL_STYLE) & WS_CAPTION)) {
            s->found = h;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    std::string companion = "null";
    RECT c{};
    if (search.found && ::GetWindowRect(search.found, &c)) {
      companion = "{\"left\":" + std::to_string(c.left) + ",\"top\":" + std::to_string(c.top) +
                  ",\"right\":" + std::to_string(c.right) + ",\"bottom\":" + std::to_string(c.bottom) + "}";
    }
    Reply("{\"left\":" + std::to_string(r.left) + ",\"top\":" + std::to_string(r.top) +
          ",\"right\":" + std::to_string(r.right) + ",\"bottom\":" + std::to_string(r.bottom) +
          ",\"client_left\":" + std::to_string(origin.x) + ",\"client_top\":" + std::to_string(origin.y) +
          ",\"companion\":" + companion + "}");
  } else if (verb == "gone") {
    DWORD ms = arg.empty() ? 10000 : static_cast<DWORD>(std::stoul(arg));
    bool ok = WaitFor(ms, [] {
      HWND h = FindMain();
      return !h || !::IsWindowVisible(h);
    });
    Reply(ok ? "{\"gone\":true}" : "{\"gone\":false}");
  } else {
    Error("unknown command");
  }
}

}  // namespace

int wmain() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty()) continue;
    auto sp = s.find(' ');
    std::string verb = s.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : s.substr(sp + 1);
    if (verb == "quit") break;
    try {
      Command(verb, arg);
    } catch (...) {
      Error("bad command");
    }
  }
  return 0;
}
