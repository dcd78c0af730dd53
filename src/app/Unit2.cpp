#include "Unit2.h"

#include "ui_Unit2.h"

TForm2::TForm2(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    connect(ui->btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(ui->btnClose); });
}

TForm2::~TForm2() = default;

void TForm2::btnCloseClick(QObject *) {
    close();
}
