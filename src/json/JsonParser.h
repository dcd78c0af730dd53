#pragma once

#include "TJSONValue.h"

#include <QByteArray>
#include <memory>

// The deepest nesting of arrays and objects a text may have; deeper texts do
// not parse (the value tree is walked recursively).
constexpr int MaxJsonDepth = 512;

// Parses UTF-8 bytes that hold exactly one JSON value. A byte-order mark at
// the very start is skipped, and tab, line feed, carriage return and blank
// around the value; anything else around it, an empty text, invalid UTF-8 or
// malformed JSON gives null. Never throws.
TJSONValuePtr ParseJsonValue(QByteArray utf8);

// The same for a text, taken as its UTF-8 bytes would be: a leading U+FEFF,
// the byte-order mark, is skipped likewise, and a lone surrogate reads as '?'.
TJSONValuePtr ParseJsonText(const QString &text);
