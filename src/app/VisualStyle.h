#pragma once

#include <QString>

class QApplication;

// Applies the style sheet stored in the executable under the given name. When
// there is none, shows the error box "Stil '<name>' nicht gefunden" and leaves
// the system's look in place. Returns whether the style was applied.
bool ApplyVisualStyle(QApplication &application, const QString &styleName);
