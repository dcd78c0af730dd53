#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class TForm2;
}

// The TLS help dialog, shown modally over the main window when needed.
class TForm2 : public QDialog {
    Q_OBJECT

public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

    Ui::TForm2 &Controls() { return *ui; }

public slots:
    void btnCloseClick(QObject *Sender);

private:
    std::unique_ptr<Ui::TForm2> ui;
};
