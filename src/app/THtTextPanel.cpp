#include "THtTextPanel.h"

#include <QMouseEvent>

THtTextPanel::THtTextPanel(QWidget *parent)
    : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setStyleSheet(QStringLiteral("THtTextPanel { background: #ffffff; }"));
    connect(&FHTML, &TStringList::Changed, this, [this] { setHtml(FHTML.Text()); });
}

QVariant THtTextPanel::loadResource(int, const QUrl &) {
    return {}; // nothing from the disk or the network
}

void THtTextPanel::mouseReleaseEvent(QMouseEvent *event) {
    const QString target = anchorAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && !target.isEmpty()) {
        emit OnUrlClick(target);
        return;
    }
    QTextBrowser::mouseReleaseEvent(event);
}
