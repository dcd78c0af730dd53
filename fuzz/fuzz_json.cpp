// The JSON parser on arbitrary bytes: a value or nothing, never a crash; a
// value prints and measures itself.
#include "JsonParser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto value = ParseJsonValue(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (value) {
        (void)value->ToString();
        (void)value->EstimatedByteSize();
    }
    return 0;
}
