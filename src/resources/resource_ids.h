// Resource identifiers of Cv_Download.exe, shared by the resource scripts,
// the code and the tests (the window driver names the controls by them).
#ifndef CV_RESOURCE_IDS_H
#define CV_RESOURCE_IDS_H

#define IDD_MAIN_DIALOG 102
#define IDD_NEWS_PANEL 199
#define IDI_APP_ICON 194
#define IDC_NEWS_BROWSER 1007

// The main window's controls.
#define IDC_START_BUTTON 1000
#define IDC_MINIMIZE_BUTTON 1001
#define IDC_CLOSE_BUTTON 1002
#define IDC_FOLDER_BUTTON 1003
#define IDC_GAME_PAGE_BUTTON 1004
#define IDC_FOLDER_LABEL 1005
#define IDC_PROGRESS_BAR 1006
#define IDC_STATUS_LABEL 1010
#define IDC_PERCENT_LABEL 1011
#define IDC_SERVICE_BUTTON 1013

#endif
