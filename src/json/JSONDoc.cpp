#include "JSONDoc.h"

#include "JsonParser.h"

namespace {

bool IsWhiteSpace(char16_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0)
        return true;
    if (c <= 0xFF)
        return false;
    switch (QChar::category(c)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

TJSONDocument::TJSONDocument(QObject *parent)
    : QObject(parent) {}

TJSONDocument::~TJSONDocument() = default;

void TJSONDocument::ReleaseRoot() {
    // The field is empty before the old value goes.
    TJSONValuePtr old = std::move(FRootValue);
    FRootValue = nullptr;
}

void TJSONDocument::SetJsonText(const QString &text) {
    if (text == FJsonText)
        return;
    ReleaseRoot();
    FJsonText = text;
    if (!FJsonText.isEmpty())
        ParseJsonText();
    if (!FRootValue)
        FJsonText.clear();
}

void TJSONDocument::ParseJsonText() {
    ReleaseRoot();
    // A text that parses as it stands parses to the same values once its white
    // space is taken out (white space only ever stands between tokens that
    // stay apart), so the stripping is needed only when it does not.
    FRootValue = ::ParseJsonText(FJsonText);
    if (!FRootValue)
        FRootValue = ::ParseJsonText(StripNonJson(FJsonText));
    DoChange();
}

void TJSONDocument::DoChange() {
    emit OnChange(this);
}

qint32 TJSONDocument::EstimatedByteSize() const {
    return FRootValue ? FRootValue->EstimatedByteSize() : 0;
}

QString TJSONDocument::StripNonJson(const QString &text) {
    const qsizetype n = text.size();
    QString stripped(n, Qt::Uninitialized);
    const char16_t *in = reinterpret_cast<const char16_t *>(text.constData());
    char16_t *const begin = reinterpret_cast<char16_t *>(stripped.data());
    char16_t *out = begin;
    bool inString = false;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i];
        if (inString) {
            *out++ = c;
            if (c == u'\\') {
                // The escaped character never ends the string.
                if (i + 1 < n)
                    *out++ = in[++i];
            } else if (c == u'"') {
                inString = false;
            }
            continue;
        }
        if (c == u'"')
            inString = true;
        else if (IsWhiteSpace(c))
            continue;
        *out++ = c;
    }
    stripped.truncate(out - begin);
    return stripped;
}
