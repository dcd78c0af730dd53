// Any text (as UTF-16 code units, lone surrogates included) through the JSON
// document: stripped, parsed, measured.
#include "JSONDoc.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(data), qsizetype(size / 2));
    TJSONDocument document;
    document.SetJsonText(text);
    (void)document.EstimatedByteSize();
    (void)TJSONDocument::StripNonJson(text);
    return 0;
}
