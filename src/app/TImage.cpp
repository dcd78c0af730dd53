#include "TImage.h"

#include <QPixmap>

TImage::TImage(QWidget *parent)
    : QLabel(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TImage::setPictureFile(const QString &file) {
    if (file == FPictureFile)
        return;
    FPictureFile = file;
    setPixmap(QPixmap(file));
}
