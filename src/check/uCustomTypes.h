#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <vector>

class TJSONObject;

// One breach as the service lists it.
class TPwned {
public:
    const QString &Symbol() const { return FSymbol; }
    void SetSymbol(const QString &value) { FSymbol = value; }
    const QString &Title() const { return FTitle; }
    void SetTitle(const QString &value) { FTitle = value; }
    const QString &Domain() const { return FDomain; }
    void SetDomain(const QString &value) { FDomain = value; }
    const QString &Description() const { return FDescription; }
    void SetDescription(const QString &value) { FDescription = value; }

    // Reads and writes act only inside 0 .. last index; outside it a read
    // gives empty text and a write does nothing.
    QString GetDataClasses(int Index) const;
    void PutDataClasses(int Index, const QString &S);

private:
    QString FSymbol;
    QString FTitle;
    QString FDomain;
    QString FDescription;
    QStringList FDataClasses;
};

// The records of one answer, in the order of the service's list.
using TPwnedList = std::vector<TPwned>;

// The members read from each breach, in the order they are read: "Description"
// comes before "DataClasses", which is appended to it.
inline constexpr std::array<QStringView, 4> BreachFieldNames = {u"Name", u"Description",
                                                                u"LogoType", u"DataClasses"};

// The text of the first member with exactly that name: a string in double
// quotes (nothing inside changed), an array's elements as plain text joined by
// ", ", else empty.
QString GetJsonFieldText(const TJSONObject &object, QStringView name);

// The text less one matching pair of surrounding single or double quotes.
QString TrimQuotes(const QString &text);
