#pragma once

#include "platform/TStringList.h"

#include <QByteArray>
#include <QWidget>
#include <memory>

class QWebChannel;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class TLinkBridge;
class TLocalOnlyInterceptor;
class TPageSchemeHandler;
class TPanelPage;

// An HTML view of the line list HTML: every change of the list (or the close
// of an update bracket) renders the whole page again. Pages come from outside,
// so the view runs no page scripts, loads nothing from the network, never
// navigates, and reports a left click on a link through OnUrlClick instead.
class THtPanel : public QWidget {
    Q_OBJECT

public:
    explicit THtPanel(QWidget *parent = nullptr);
    ~THtPanel() override;

    // Must run before the application object exists.
    static void RegisterPageScheme();

    TStringList &HTML() { return FHTML; }
    const TStringList &HTML() const { return FHTML; }

    QWebEnginePage *Page() const;
    QWebEngineView *View() const { return FView; }
    int RenderCount() const { return FRenderCount; }

signals:
    // The link's "href" exactly as written in the page (empty if it has none).
    void OnUrlClick(const QString &target);
    // The engine has finished loading the page of the latest render.
    void PageLoaded(bool ok);

private:
    void Render();
    void StartLoad();
    void LoadingChanged(const QWebEngineLoadingInfo &info);

    TStringList FHTML;
    std::unique_ptr<TPageSchemeHandler> FSchemeHandler;
    std::unique_ptr<TLocalOnlyInterceptor> FInterceptor;
    std::unique_ptr<TLinkBridge> FLinkBridge;
    std::unique_ptr<QWebChannel> FChannel;
    std::unique_ptr<QWebEngineProfile> FProfile;
    std::unique_ptr<TPanelPage> FPage;
    QWebEngineView *FView = nullptr;
    int FRenderCount = 0;
    int FLoadingRender = 0; // the render whose load is under way, 0 for none
};
