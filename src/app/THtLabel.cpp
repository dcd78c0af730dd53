#include "THtLabel.h"

#include "TImage.h"

#include <QMovie>
#include <QRegularExpression>

namespace {

QString ImageSource(const QString &html) {
    static const QRegularExpression img(QStringLiteral(R"re(<img\s[^>]*src\s*=\s*"([^"]*)")re"),
                                        QRegularExpression::CaseInsensitiveOption);
    return img.match(html).captured(1);
}

} // namespace

THtLabel::THtLabel(QWidget *parent)
    : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

THtLabel::~THtLabel() = default;

void THtLabel::setHtmlText(const QString &html) {
    if (html == FHtmlText)
        return;
    FHtmlText = html;
    FHolder = nullptr;
    if (isVisible())
        ResolvePicture();
}

void THtLabel::ResolvePicture() {
    const QString source = ImageSource(FHtmlText);
    const QString prefix = QStringLiteral("/form/");
    TImage *holder = nullptr;
    if (source.startsWith(prefix, Qt::CaseInsensitive)) {
        const QString name = source.mid(prefix.size());
        const auto candidates = window()->findChildren<TImage *>();
        for (TImage *candidate : candidates) {
            if (candidate->objectName().compare(name, Qt::CaseInsensitive) == 0) {
                holder = candidate;
                break;
            }
        }
    }
    if (holder == FHolder && FMovie)
        return;
    FHolder = holder;
    setMovie(nullptr);
    FMovie.reset();
    if (!FHolder)
        return;
    FMovie = std::make_unique<QMovie>(FHolder->pictureFile());
    setMovie(FMovie.get());
}

void THtLabel::showEvent(QShowEvent *event) {
    QLabel::showEvent(event);
    ResolvePicture();
    if (FMovie)
        FMovie->start();
}

void THtLabel::hideEvent(QHideEvent *event) {
    QLabel::hideEvent(event);
    if (FMovie)
        FMovie->stop();
}
