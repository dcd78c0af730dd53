// A code-200 answer body of any shape through the breach list and table: the
// lines or the invalid-cast error, never a crash. The first byte picks the
// code page of the description conversion.
#include "Breaches.h"
#include "Exceptions.h"
#include "TStringList.h"
#include "VerdictPages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const TBreachTableSettings settings{QStringLiteral("/nonexistent/"),
                                        data[0] % 2 ? QStringLiteral("windows-1252") : QStringLiteral("UTF-8")};
    const QString body = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    TStringList page;
    try {
        AppendVerdict(page, 200, body, false, settings);
    } catch (const Exception &) {
    }
    return 0;
}
