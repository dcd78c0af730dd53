#pragma once

#include "platform/TStringList.h"

#include <QTextBrowser>

// A light HTML view of the line list HTML for fixed pages of the program's
// own, drawn by Qt's rich-text engine: every change of the list shows the
// whole page again. It loads nothing, never follows a link, and reports a
// left click on a link through OnUrlClick with the "href" exactly as written.
//
// The help dialog uses it rather than the browser view: on X servers without
// a compositing window manager, a dialog holding a browser view above a main
// window holding one stays black.
class THtTextPanel : public QTextBrowser {
    Q_OBJECT

public:
    explicit THtTextPanel(QWidget *parent = nullptr);

    TStringList &HTML() { return FHTML; }

signals:
    void OnUrlClick(const QString &target);

protected:
    QVariant loadResource(int type, const QUrl &name) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    TStringList FHTML;
};
