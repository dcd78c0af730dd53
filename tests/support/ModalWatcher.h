#pragma once

// Answers the modal windows a test provokes: records each message box (caption,
// text, icon) and each other dialog by class, and closes it, so the code under
// test goes on. It watches for as long as it lives.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

class ModalWatcher : public QObject {
public:
    struct Seen {
        QString kind; // "QMessageBox" or the dialog's class name
        QString caption;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;
    };

    ModalWatcher() {
        QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Answer(); });
        FTimer.start(20);
    }

    const QList<Seen> &Shown() const { return FShown; }
    QStringList Texts() const {
        QStringList texts;
        for (const Seen &seen : FShown)
            texts << seen.text;
        return texts;
    }

private:
    void Answer() {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        Seen seen;
        seen.caption = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen.kind = QStringLiteral("QMessageBox");
            seen.text = box->text();
            seen.icon = box->icon();
            for (QAbstractButton *button : box->buttons())
                seen.buttons << button->text();
            FShown << seen;
            box->buttons().first()->click();
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            seen.kind = QString::fromLatin1(dialog->metaObject()->className());
            FShown << seen;
            dialog->close();
        }
    }

    QTimer FTimer;
    QList<Seen> FShown;
};
