#include "TJSONValue.h"

#include <algorithm>
#include <limits>
#include <new>

QString TJSONValue::ToString() const {
    QString text;
    AppendTo(text);
    return text;
}

qint32 TJSONValue::EstimatedByteSize() const {
    return qint32(std::min<qint64>(EstimatedSize64(), std::numeric_limits<qint32>::max()));
}

void TJSONString::AppendTo(QString &text) const {
    text += QLatin1Char('"');
    for (const QChar c : FText) {
        if (c == QLatin1Char('"'))
            text += QLatin1Char('\\');
        text += c;
    }
    text += QLatin1Char('"');
}

void TJSONArray::AppendTo(QString &text) const {
    text += QLatin1Char('[');
    for (std::size_t i = 0; i < FElements.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        FElements[i]->AppendTo(text);
    }
    text += QLatin1Char(']');
}

qint64 TJSONArray::EstimatedSize64() const {
    if (FElements.empty())
        return 2;
    qint64 size = 1;
    for (const TJSONValue *element : FElements)
        size += element->EstimatedSize64() + 1;
    return size;
}

qint64 TJSONPair::EstimatedSize64() const {
    return FJsonString.EstimatedSize64() + FJsonValue->EstimatedSize64() + 1;
}

TJSONValue *TJSONObject::GetValue(QStringView name) const {
    for (const TJSONPair &member : FMembers) {
        if (member.JsonString().Text() == name)
            return member.JsonValue();
    }
    return nullptr;
}

void TJSONObject::AppendTo(QString &text) const {
    text += QLatin1Char('{');
    for (std::size_t i = 0; i < FMembers.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        FMembers[i].JsonString().AppendTo(text);
        text += QLatin1Char(':');
        FMembers[i].JsonValue()->AppendTo(text);
    }
    text += QLatin1Char('}');
}

qint64 TJSONObject::EstimatedSize64() const {
    if (FMembers.empty())
        return 2;
    qint64 size = 1;
    for (const TJSONPair &member : FMembers)
        size += member.EstimatedSize64() + 1;
    return size;
}

namespace {

// Blocks grow with the tree, so a small answer takes little and a large
// document few blocks.
constexpr std::size_t FirstBlockSize = 4 * 1024;
constexpr std::size_t LargestBlockSize = 256 * 1024;

} // namespace

TJSONStorage::TJSONStorage(QString text)
    : FText(std::move(text)) {
    FText.detach(); // decoded in place, so the text must be the storage's own
}

void *TJSONStorage::Allocate(std::size_t size, std::size_t alignment) {
    const std::size_t padding =
        (alignment - reinterpret_cast<std::uintptr_t>(FFree) % alignment) % alignment;
    if (FFree && padding + size <= FLeft) {
        std::byte *place = FFree + padding;
        FFree = place + size;
        FLeft -= padding + size;
        return place;
    }
    const std::size_t grown =
        FBlocks.empty() ? FirstBlockSize : std::min(2 * FBlocksSize, LargestBlockSize);
    const std::size_t blockSize = std::max(grown, size + alignof(std::max_align_t));
    FBlocks.push_back(std::make_unique_for_overwrite<std::byte[]>(blockSize));
    FBlocksSize = grown;
    std::byte *block = FBlocks.back().get(); // aligned for any type
    FFree = block + size;
    FLeft = blockSize - size;
    return block;
}
