#pragma once

#include <QLabel>

// A label that reports a left click. A disabled label gets no mouse input, so
// it reports nothing while disabled.
class TClickLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

signals:
    void Click();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
