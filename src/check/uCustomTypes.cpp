#include "uCustomTypes.h"

#include "json/TJSONValue.h"

#include <QStringBuilder>

QString TPwned::GetDataClasses(int Index) const {
    if (Index < 0 || Index >= FDataClasses.size())
        return {};
    return FDataClasses.at(Index);
}

void TPwned::PutDataClasses(int Index, const QString &S) {
    if (Index < 0 || Index >= FDataClasses.size())
        return;
    FDataClasses[Index] = S;
}

QString GetJsonFieldText(const TJSONObject &object, QStringView name) {
    const TJSONValue *value = object.GetValue(name);
    if (const auto *string = dynamic_cast<const TJSONString *>(value))
        return QLatin1Char('"') % string->Text() % QLatin1Char('"');
    if (const auto *array = dynamic_cast<const TJSONArray *>(value)) {
        QString text;
        for (int i = 0; i < array->Count(); ++i) {
            if (i > 0)
                text += QLatin1String(", ");
            text += array->Items(i)->Value();
        }
        return text;
    }
    return {};
}

QString TrimQuotes(const QString &text) {
    if (text.size() >= 2 && text.front() == text.back() &&
        (text.front() == QLatin1Char('"') || text.front() == QLatin1Char('\'')))
        return text.mid(1, text.size() - 2);
    return text;
}
