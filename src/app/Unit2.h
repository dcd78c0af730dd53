#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TForm2;
}

// The help page of the dialog: how to make TLS 1.2 available on Windows 7.
QString HelpPageText();

// The TLS help dialog, shown modally over the main window when needed.
class TForm2 : public QDialog {
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

    Ui::TForm2 &Controls() { return *ui; }

    // The window it opens centred over. The dialog is a window of its own,
    // not a child of that one: a child window holding a browser view stays
    // black on some X servers.
    void SetOwnerWindow(QWidget *owner) { FOwner = owner; }

public slots:
    void btnCloseClick(QObject *Sender);
    void HtPanel1UrlClick(const QString &target);

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui::TForm2> ui;
    QWidget *FOwner = nullptr;
};
