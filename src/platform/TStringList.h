#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// An ordered list of text lines that announces every change, with an update
// bracket that folds the changes made inside it into one announcement.
class TStringList : public QObject {
    Q_OBJECT

public:
    explicit TStringList(QObject *parent = nullptr);

    int Count() const { return FLines.size(); }
    const QString &Strings(int index) const { return FLines.at(index); }
    const QStringList &Lines() const { return FLines; }

    void Add(const QString &line);
    void Clear();

    // Every line followed by one line break.
    QString Text() const;
    // Splits at CR LF, LF or CR; a final line break does not start an empty line.
    void SetText(const QString &text);

    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return FUpdateCount > 0; }

signals:
    void Changed();

private:
    void NotifyChanged();

    QStringList FLines;
    int FUpdateCount = 0;
    bool FChangedWhileUpdating = false;
};

// Holds a list's update bracket open for the life of the object, so that it is
// closed however the work inside ends.
class TUpdateBracket {
public:
    explicit TUpdateBracket(TStringList &list)
        : FList(list) {
        FList.BeginUpdate();
    }
    ~TUpdateBracket() { FList.EndUpdate(); }
    TUpdateBracket(const TUpdateBracket &) = delete;
    TUpdateBracket &operator=(const TUpdateBracket &) = delete;

private:
    TStringList &FList;
};
