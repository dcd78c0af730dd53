#pragma once

#include <QLabel>
#include <QString>
#include <memory>

class QMovie;
class TImage;

// A small HTML fragment holding one picture. A source "/form/NAME" names a
// picture holder of the same window (the name compared without regard to
// case); its picture is shown, animated, while the label is visible.
class THtLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString htmlText READ htmlText WRITE setHtmlText)

public:
    explicit THtLabel(QWidget *parent = nullptr);
    ~THtLabel() override;

    QString htmlText() const { return FHtmlText; }
    void setHtmlText(const QString &html);

    // The holder named by the fragment's picture source, once the label has been shown.
    TImage *PictureHolder() const { return FHolder; }
    QMovie *Movie() const { return FMovie.get(); }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void ResolvePicture();

    QString FHtmlText;
    TImage *FHolder = nullptr;
    std::unique_ptr<QMovie> FMovie;
};
