// The main window's commands, independent of the window toolkit: a switch
// over the session's phase. They reach the window and the operating system
// through the session.
#pragma once

#include <string>

#include "workflow/folder_choice.h"

namespace cv {

class Session;

// The folder button (and OK in the no-folder prompt): the shell's folder
// browser; a chosen folder starts a new check.
void OnFolderButton(Session& s);
// The folder label: opens the download folder in the shell.
void OnFolderLabel(Session& s);

// The start command: starts, pauses and resumes the download, or launches the
// installer once every file is in place.
void OnStartButton(Session& s);

// The download that a check's finish starts by itself: as the start command
// does in Phase::Ready (a folder that has gone is reset instead). With
// `startLetter` the log and the report hear of the start ("B" for a folder
// restored at start-up); a check begun again after a failed verification
// goes on with the download without one.
void StartDownloadAfterCheck(Session& s, bool startLetter);

// The close command (the close button, Alt+F4 and every request to end the
// main window, such as WM_CLOSE): asks, then CloseProgram. Returns only when
// the user did not confirm, or when the question is already open. On the
// user-interface thread.
void OnCloseButton(Session& s);

// The close command's steps after the question, also taken without asking
// when the window must end otherwise (its message loop ended, the session
// ends): stops the workers and waits for them at most kWorkerGraceMs, hides
// the windows, deletes the download folder's manifests and ends the program
// through ExitReport ("C" unless every file is in place). On the
// user-interface thread.
void CloseProgram(Session& s);
inline constexpr unsigned kWorkerGraceMs = 1500;

// The game page and service buttons.
void OnGamePageButton(Session& s);
void OnServiceButton(Session& s);

// Every ExitReport of the program happens in these functions, on the
// user-interface thread; workers hand their finish step over
// (IMainWindowSurface::RunOnUiThread) and return. With the platform's host
// ExitReport never returns; a test host returns, and then each of them
// returns at once too.

// Starts the installer once it proves to be the listed file (see
// installer_start.h), clears the saved folder, hides the windows and ends
// the program. When the installer cannot be started the player is told, the
// folder stays saved for the next run and "E" is logged instead of "I".
// An installer that is not the listed file is never started: it is told as
// a download to do again, its recorded digest is forgotten, and the next
// press checks the folder again and fetches it (Phase::CheckAgain). One that
// another program holds open is told as a file in use, and the next press
// tries again. On the user-interface thread.
void LaunchInstaller(Session& s);

// Ends the program because of what a worker found (the manifests could not
// be fetched, the server is in maintenance, ...): hides the main window and
// the news page when asked, shows `message` in a box without owner and
// caption, and runs ExitReport. On the user-interface thread.
void EndWithMessage(Session& s, const std::wstring& message, bool hideWindows);

}  // namespace cv
