#pragma once

// Settings the browser engine of the HTML views needs before the application
// object exists (and before any thread starts).
void PrepareHtmlViews();

// Where the window's fonts "Tahoma" and "Segoe UI" are missing, names fonts of
// similar width to stand in for them, so the texts fit their controls.
void UseFallbackFonts();

class QWidget;

// SIGTERM, SIGINT and SIGHUP close the window and end the application's loop,
// as closing it by hand does (Unix; nothing elsewhere).
void CloseOnTerminationSignals(QWidget *mainWindow);
