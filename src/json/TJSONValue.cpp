#include "TJSONValue.h"

QString TJSONValue::ToString() const {
    QString text;
    AppendTo(text);
    return text;
}

qint32 TJSONValue::EstimatedByteSize() const {
    return ClampedByteSize(EstimatedSize64());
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

TJSONStorage::TJSONStorage(QString text)
    : FText(std::move(text))
    , FNodes(4 * 1024) // the first block; each next one is larger
{
    FText.detach(); // decoded in place, so the text must be the storage's own
}
