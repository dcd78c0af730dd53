// The real executable on a real X server, as a user meets it: started fresh,
// an address or a password typed at once, Enter pressed. Every start must
// paint its verdict; a result area that stays white reads as "nothing found".
// The answer comes after a different delay each start, so that across the
// starts it lands at every stage of the page loads that a check sets off.
//
// Runs under xvfb-run (see tests/CMakeLists.txt); drives the window with
// xdotool and reads its pixels with ImageMagick's import.

#include "DelayedVerdicts.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs a helper program and returns its standard output ("" on failure,
// with what it said on its error channel in the test's log).
QByteArray Run(const QString &program, const QStringList &arguments, int timeoutMs = 90000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    if (process.exitCode() != 0) {
        qWarning("%s failed (%d): %s", qPrintable(program), process.exitCode(),
                 process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

// The program's first visible window, waited for up to 90 s. A search can
// fail at once when a window of the starting program goes away while it is
// looked at (an X error), so it is tried again until the time is up.
QString WindowOf(qint64 processId) {
    QElapsedTimer waited;
    waited.start();
    for (qint64 left = 90000; left > 0; left = 90000 - waited.elapsed()) {
        const QByteArray found = Run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--sync"),
                                      QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                      QString::number(processId)},
                                     int(left));
        if (!found.isEmpty())
            return QString::fromLatin1(found.split('\n').value(0));
        QTest::qWait(100);
    }
    return {};
}

// Where things are in the window: the input band's controls, and a point
// near the top left of the result area, where every verdict has its band.
const QPoint PasswordMode(21, 129);
const QPoint InputField(191, 129);
const QPoint ResultProbe(6, 81 + 75 + 6);

} // namespace

class TestFreshStart : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<RunningServer<httplib::Server>> server;
    QByteArray settings;

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (runs under xvfb-run)");
        for (const char *tool : {"xdotool", "import"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        }
        server = std::make_unique<RunningServer<httplib::Server>>();
        DelayedVerdicts::Route(server->Server());
        server->Start();

        QFile stored(QFINDTESTDATA("data/bnvk-service.xml"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        settings = stored.readAll().replace("PORT", QByteArray::number(server->Port()));
    }

    void verdictIsPainted_data() { DelayedVerdicts::AddRows(); }
    void verdictIsPainted() {
        QFETCH(bool, password);
        QFETCH(QString, typed);
        QFETCH(QColor, colour);

        // A portable copy of its own: the program and its settings side by side.
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString program = folder.filePath(QStringLiteral("BrenvikLekmora"));
        QVERIFY(QFile::copy(QStringLiteral(BRENVIK_EXECUTABLE), program));
        QFile file(folder.filePath(QStringLiteral("bnvk.xml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
        file.close();

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {});
        QVERIFY(process.waitForStarted(10000));
        const auto end = qScopeGuard([&process] {
            process.terminate();
            if (!process.waitForFinished(20000)) {
                process.kill();
                process.waitForFinished();
            }
        });

        const QString window = WindowOf(process.processId());
        QVERIFY2(!window.isEmpty(), "the window did not appear");
        const auto click = [&window](const QPoint &at) {
            Run(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                 QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
                 QStringLiteral("1")});
        };
        if (password)
            click(PasswordMode);
        click(InputField);
        Run(QStringLiteral("xdotool"),
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), typed});
        Run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});

        QColor painted;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (painted =
                 QImage::fromData(Run(QStringLiteral("import"),
                                      {QStringLiteral("-window"), window, QStringLiteral("png:-")}))
                     .pixelColor(ResultProbe),
             DelayedVerdicts::Near(painted, colour)),
            qPrintable(QStringLiteral("result area painted %1").arg(painted.name())), 10000);
    }
};

QTEST_GUILESS_MAIN(TestFreshStart)
#include "tst_freshstart.moc"
