#include "TStringList.h"

TStringList::TStringList(QObject *parent)
    : QObject(parent) {}

void TStringList::Add(const QString &line) {
    FLines.append(line);
    NotifyChanged();
}

void TStringList::Clear() {
    if (FLines.isEmpty())
        return;
    FLines.clear();
    NotifyChanged();
}

QString TStringList::Text() const {
    QString text;
    for (const QString &line : FLines) {
        text += line;
        text += QLatin1Char('\n');
    }
    return text;
}

void TStringList::SetText(const QString &text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype length = text.size();
    while (start < length) {
        qsizetype end = start;
        while (end < length && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r'))
            ++end;
        lines.append(text.mid(start, end - start));
        if (end < length && text[end] == QLatin1Char('\r') && end + 1 < length &&
            text[end + 1] == QLatin1Char('\n'))
            ++end;
        start = end + 1;
    }
    FLines = std::move(lines);
    NotifyChanged();
}

void TStringList::BeginUpdate() {
    ++FUpdateCount;
}

void TStringList::EndUpdate() {
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount == 0 && FChangedWhileUpdating) {
        FChangedWhileUpdating = false;
        emit Changed();
    }
}

void TStringList::NotifyChanged() {
    if (FUpdateCount > 0) {
        FChangedWhileUpdating = true;
        return;
    }
    emit Changed();
}
