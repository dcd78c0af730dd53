#pragma once

#include "THtPanel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QSignalSpy>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <optional>

// Helpers that look into a THtPanel's page from the program's own script
// world (the page's own scripts are off).
namespace HtmlViewProbe {

// Waits for the page of the next (or a just started) render to finish loading.
inline bool WaitForLoad(QSignalSpy &loaded, int timeoutMs = 15000) {
    return loaded.count() > 0 || loaded.wait(timeoutMs);
}

inline QVariant Evaluate(THtPanel &panel, const QString &script) {
    std::optional<QVariant> result;
    panel.Page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                                [&result](const QVariant &value) { result = value; });
    if (!QTest::qWaitFor([&result] { return result.has_value(); }, 10000))
        return {};
    return *result;
}

// The centre of the element with the given id, in the view's coordinates.
inline QPoint CentreOf(THtPanel &panel, const QString &id) {
    const QVariant rect = Evaluate(
        panel,
        QStringLiteral("JSON.stringify(document.getElementById('%1').getBoundingClientRect())")
            .arg(id));
    const QJsonObject box = QJsonDocument::fromJson(rect.toString().toUtf8()).object();
    return QPoint(
        int(box[QStringLiteral("x")].toDouble() + box[QStringLiteral("width")].toDouble() / 2),
        int(box[QStringLiteral("y")].toDouble() + box[QStringLiteral("height")].toDouble() / 2));
}

// The widget that receives the view's mouse input.
inline QWidget *InputWidget(THtPanel &panel) {
    QWidget *proxy = panel.View()->focusProxy();
    return proxy ? proxy : panel.View();
}

} // namespace HtmlViewProbe
