#pragma once

#include <QString>

// Shows the address in the user's default browser, as the desktop's "open"
// does; the outcome is not looked at.
void OpenWithShell(const QString &address);

// Opens a link's target when it is an "http://" or "https://" address (letter
// case ignored); any other target does nothing.
void OpenLinkTarget(const QString &target);
