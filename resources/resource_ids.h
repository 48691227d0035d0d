// Resource identifiers of Cv_Download.exe (shared by the resource script and the code).
#ifndef CV_RESOURCE_IDS_H
#define CV_RESOURCE_IDS_H

#define IDD_MAIN_DIALOG 102
#define IDD_NEWS_PANEL 199
#define IDI_APP_ICON 194
#define IDC_NEWS_BROWSER 1007

#endif
