#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QMessageBox>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTextDocumentFragment>

namespace {

// Qt's widgets have no alert role of their own outside a message box; this
// interface gives the announcer one.
class TAnnouncerInterface : public QAccessibleWidget {
public:
    explicit TAnnouncerInterface(TAnnouncer *announcer)
        : QAccessibleWidget(announcer, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name || t == QAccessible::Description)
            return static_cast<const TAnnouncer *>(object())->Text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *AnnouncerFactory(const QString &className, QObject *object) {
    if (className == QLatin1String(TAnnouncer::staticMetaObject.className()))
        return new TAnnouncerInterface(static_cast<TAnnouncer *>(object));
    return nullptr;
}

} // namespace

QString FirstTextLine(const QStringList &htmlLines) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    for (const QString &line : htmlLines) {
        QString text = line;
        // A tag is a break between words, as <br> or a block boundary is.
        text.replace(tag, QStringLiteral(" "));
        text = QTextDocumentFragment::fromHtml(text).toPlainText().simplified();
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

void NameMessageBoxIcon(QMessageBox &box) {
    if (box.icon() == QMessageBox::NoIcon)
        return;
    auto *icon = box.findChild<QLabel *>(QStringLiteral("qt_msgboxex_icon_label"));
    if (icon)
        icon->setAccessibleName(
            QString::fromLatin1(QMetaEnum::fromType<QMessageBox::Icon>().valueToKey(box.icon())));
}

TAnnouncer::TAnnouncer(QWidget *parent)
    : QWidget(parent) {
    // Installing the same factory twice would ask it twice; once is enough.
    static const bool installed = [] {
        QAccessible::installFactory(AnnouncerFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setObjectName(QStringLiteral("Announcer"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setGeometry(0, 0, 1, 1);
    hide();
}

void TAnnouncer::Announce(const QString &text) {
    Withdraw();
    if (text.isEmpty())
        return;
    FText = text;
    QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    // Showing sends the object's show event, which readers speak for an alert.
    show();
}

void TAnnouncer::Withdraw() {
    hide();
    FText.clear();
}

void TAnnouncer::paintEvent(QPaintEvent *) {}
