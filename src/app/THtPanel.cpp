#include "THtPanel.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

// The page and the local pictures it names come through this scheme: the page
// at "brenvik:/", a picture at "brenvik:" + its absolute file path. It has no
// size limit, unlike pages handed over as data addresses.
const QByteArray PageScheme = QByteArrayLiteral("brenvik");

QUrl PageUrl(int render) {
    return QUrl(QStringLiteral("brenvik:/?render=%1").arg(render));
}

// The render number of a page address; 0 for any other address.
int RenderOf(const QUrl &url) {
    if (url.scheme() != QLatin1String(PageScheme) || url.path() != QLatin1String("/"))
        return 0;
    return QUrlQuery(url).queryItemValue(QStringLiteral("render")).toInt();
}

} // namespace

// Serves the page of the load under way, and the local pictures it names.
class TPageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    void SetPage(QByteArray html) { FPage = std::move(html); }

    void requestStarted(QWebEngineUrlRequestJob *job) override {
        const QString path = job->requestUrl().path();
        if (path == QLatin1String("/")) {
            Reply(job, QByteArrayLiteral("text/html;charset=utf-8"), FPage);
            return;
        }
        // Only pictures are served from the disk; a page cannot read other files.
        const QFileInfo file(path);
        const QString mime = QMimeDatabase().mimeTypeForFile(file).name();
        QFile reader(path);
        if (!file.isFile() || !mime.startsWith(QLatin1String("image/")) ||
            !reader.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        Reply(job, mime.toLatin1(), reader.readAll());
    }

private:
    static void Reply(QWebEngineUrlRequestJob *job, const QByteArray &mime,
                      const QByteArray &data) {
        auto *buffer = new QBuffer(job);
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        job->reply(mime, buffer);
    }

    QByteArray FPage;
};

class TLocalOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        const QString scheme = info.requestUrl().scheme();
        info.block(scheme != QLatin1String(PageScheme) && scheme != QLatin1String("data"));
    }
};

class TLinkBridge : public QObject {
    Q_OBJECT

public:
    explicit TLinkBridge(THtPanel *panel)
        : FPanel(panel) {}

public slots:
    void linkClicked(const QString &href) { emit FPanel->OnUrlClick(href); }

private:
    THtPanel *FPanel;
};

class TPanelPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // Only the program's own loads of its page pass; links, forms, refreshes
    // and frames never navigate.
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        return isMainFrame && type == NavigationTypeTyped &&
               url.scheme() == QLatin1String(PageScheme);
    }
};

void THtPanel::RegisterPageScheme() {
    QWebEngineUrlScheme scheme(PageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

THtPanel::THtPanel(QWidget *parent)
    : QWidget(parent)
    , FSchemeHandler(std::make_unique<TPageSchemeHandler>())
    , FInterceptor(std::make_unique<TLocalOnlyInterceptor>())
    , FLinkBridge(std::make_unique<TLinkBridge>(this))
    , FChannel(std::make_unique<QWebChannel>())
    , FProfile(std::make_unique<QWebEngineProfile>()) // off the record: nothing on disk
{
    FProfile->setHttpCacheType(QWebEngineProfile::NoCache);
    FProfile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    FProfile->setSpellCheckEnabled(false);
    FProfile->installUrlSchemeHandler(PageScheme, FSchemeHandler.get());
    FProfile->setUrlRequestInterceptor(FInterceptor.get());

    FPage = std::make_unique<TPanelPage>(FProfile.get());
    QWebEngineSettings *settings = FPage->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);

    // The link reporter runs in the program's own script world, which stays
    // on while the page's scripts are off.
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile bridgeScript(QStringLiteral(":/page/linkbridge.js"));
    if (channelScript.open(QIODevice::ReadOnly) && bridgeScript.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName(QStringLiteral("linkbridge"));
        script.setWorldId(QWebEngineScript::ApplicationWorld);
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setSourceCode(
            QString::fromUtf8(channelScript.readAll() + '\n' + bridgeScript.readAll()));
        FPage->scripts().insert(script);
    }
    FChannel->registerObject(QStringLiteral("linkBridge"), FLinkBridge.get());
    FPage->setWebChannel(FChannel.get(), QWebEngineScript::ApplicationWorld);

    FView = new QWebEngineView(this);
    FView->setPage(FPage.get());
    FView->setContextMenuPolicy(Qt::NoContextMenu);
    FView->setAcceptDrops(false);
    setFocusProxy(FView);
    setFocusPolicy(Qt::StrongFocus);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FView);

    connect(FPage.get(), &QWebEnginePage::loadingChanged, this, &THtPanel::LoadingChanged);
    // A load that ends with its page process reports nothing more; the next
    // render must not wait for it.
    connect(FPage.get(), &QWebEnginePage::renderProcessTerminated, this, [this] {
        if (FLoadingRender != 0)
            StartLoad();
    });
    connect(&FHTML, &TStringList::Changed, this, &THtPanel::Render);
}

THtPanel::~THtPanel() {
    // The engine wants the view gone before its page, and the page before its profile.
    delete FView;
    FPage.reset();
    FProfile.reset();
}

QWebEnginePage *THtPanel::Page() const {
    return FPage.get();
}

void THtPanel::Render() {
    ++FRenderCount;
    // Renders follow each other faster than the engine loads them: a check
    // resets the page and appends its verdict while the reset's load is still
    // under way. A load started while the one before is finishing can be lost
    // by the engine (its page is fetched but never shown, and the old page
    // stays), so one load runs at a time; the newest render follows when it ends.
    if (FLoadingRender == 0)
        StartLoad();
}

// Loads the newest render: the lines as they stand now are its page.
void THtPanel::StartLoad() {
    FLoadingRender = FRenderCount;
    FSchemeHandler->SetPage(FHTML.Text().toUtf8());
    FPage->load(PageUrl(FLoadingRender));
}

void THtPanel::LoadingChanged(const QWebEngineLoadingInfo &info) {
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus || FLoadingRender == 0 ||
        RenderOf(info.url()) != FLoadingRender)
        return;
    FLoadingRender = 0;
    if (FRenderCount != RenderOf(info.url())) {
        StartLoad();
        return;
    }
    // Every render is a load of its own and none is ever gone back to, so the
    // history is not kept (it would grow with every check).
    FPage->history()->clear();
    emit PageLoaded(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus);
}

#include "THtPanel.moc"
