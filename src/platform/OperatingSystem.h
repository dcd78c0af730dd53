#pragma once

#include <QString>

// The display name of the running operating system, such as "Windows 7",
// "Windows Server 2008 R2" or "Debian GNU/Linux 12 (bookworm)".
QString OperatingSystemName();

// The application's title: the executable's file name up to its first ".",
// every letter after the first in lower case ("BrenvikLekmora" gives
// "Brenviklekmora").
QString ApplicationTitle(const QString &executablePath);
