#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QMessageBox;

// The first line of text a reader meets in these HTML lines: tags dropped,
// character references resolved, blank lines skipped; empty if none has text.
QString FirstTextLine(const QStringList &htmlLines);

// Names the icon of a message box as Qt names its kind ("Critical", ...),
// so a screen reader does not meet an unnamed picture. A box without an icon
// is left as it is.
void NameMessageBoxIcon(QMessageBox &box);

// An alert for assistive technology only: it paints nothing and takes no
// focus or mouse, but becomes visible carrying its text, as a message box
// does, which is what screen readers speak without the focus moving.
class TAnnouncer : public QWidget {
    Q_OBJECT

public:
    explicit TAnnouncer(QWidget *parent = nullptr);

    // Shows the text as a new alert; an empty text only withdraws the last one.
    void Announce(const QString &text);
    void Withdraw();
    QString Text() const { return FText; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString FText;
};
