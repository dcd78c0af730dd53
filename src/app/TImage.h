#pragma once

#include <QLabel>
#include <QString>

// A picture holder: keeps the file of its picture and shows it (the first
// frame of an animation) at its upper left corner.
class TImage : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString pictureFile READ pictureFile WRITE setPictureFile)

public:
    explicit TImage(QWidget *parent = nullptr);

    QString pictureFile() const { return FPictureFile; }
    void setPictureFile(const QString &file);

private:
    QString FPictureFile;
};
