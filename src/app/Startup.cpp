#include "Startup.h"

#include "THtPanel.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLoggingCategory>
#include <QtGlobal>

#include <QSocketNotifier>
#include <QWidget>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Adds a switch to the engine's command line (QTWEBENGINE_CHROMIUM_FLAGS),
// unless the user's flags hold it already.
void AddEngineFlag(const QByteArray &flag) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.split(' ').contains(flag))
        return;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.append(flags.isEmpty() ? "" : " ").append(flag));
}

} // namespace

void PrepareHtmlViews() {
    // The terminal shows the program's own lines only. The engine reports its
    // set-up (GL type, command line) as information at every start; a user
    // who wants it sets QT_LOGGING_RULES="qt.webenginecontext.info=true",
    // which overrides this rule.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    // The engine's own log lines (errors of its GPU thread as the window
    // closes, and the like) need no user's eyes: only fatal ones are written,
    // unless the user's QTWEBENGINE_CHROMIUM_FLAGS choose a --log-level.
    if (!qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--log-level"))
        AddEngineFlag("--log-level=3");

#ifdef __GLIBC__
    // The engine runs dozens of threads in this process. With glibc's default
    // of an allocation arena per thread (up to eight per core), memory freed on
    // one thread stays in its arena and resident memory creeps up with every
    // check; two arenas keep it flat. Only takes effect before threads start.
    mallopt(M_ARENA_MAX, 2);
#endif
#ifdef Q_OS_UNIX
    // The engine's sandbox refuses to run as root; the views run no page
    // scripts and load nothing from the network, so they do without it there.
    // Without a sandbox the engine needs no zygote helpers either, which
    // saves two processes at start. The switch does what
    // QTWEBENGINE_DISABLE_SANDBOX does, without the engine's notice about it
    // on the terminal.
    if (geteuid() == 0) {
        AddEngineFlag("--no-sandbox");
        AddEngineFlag("--no-zygote");
    }
#endif
    // On Linux the engine exposes its pages to assistive technology only when
    // allowed to; it then builds a page's tree only while a reader listens,
    // so users without one pay nothing.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"))
        qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    THtPanel::RegisterPageScheme();
}

void UseFallbackFonts() {
    const QStringList stand_ins = {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                   QStringLiteral("DejaVu Sans Condensed")};
    // Wine's Tahoma has the metrics of the original; Debian ships it apart from fontconfig.
    if (!QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive)) {
        for (const char *file :
             {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
            QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    }
    const QStringList families = QFontDatabase::families();
    for (const QString &family : {QStringLiteral("Tahoma"), QStringLiteral("Segoe UI")}) {
        if (!families.contains(family, Qt::CaseInsensitive))
            QFont::insertSubstitutions(family, stand_ins);
    }
}

#ifdef Q_OS_UNIX
namespace {

int SignalPipe[2] = {-1, -1}; // written by the signal handler, read by the loop

// Both ends do not block: when the pipe is full, the handler's write fails
// with EAGAIN and that wake-up is lost, which costs nothing (the bytes
// already there wake the loop), where a blocking write would hang the
// program inside its handler.
void NoteSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(SignalPipe[0], &byte, 1);
    errno = savedErrno;
}

} // namespace
#endif

void CloseOnTerminationSignals(QWidget *mainWindow) {
#ifdef Q_OS_UNIX
    // Close-on-exec too: the browser engine's helper processes get neither end.
    if (SignalPipe[0] >= 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, SignalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(SignalPipe[1], QSocketNotifier::Read, mainWindow);
    QObject::connect(notifier, &QSocketNotifier::activated, mainWindow, [mainWindow] {
        char bytes[64];
        while (::read(SignalPipe[1], bytes, sizeof bytes) > 0) {
        }
        mainWindow->close();
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
#else
    Q_UNUSED(mainWindow);
#endif
}
