// The real executable, run twice from a folder of its own: the first run
// writes the settings file beside it, the second restores what it holds and
// writes it back.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool HasChildProcess(qint64 pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!ReadAll(tasks.filePath(task + QStringLiteral("/children"))).trimmed().isEmpty())
            return true;
    }
    return false;
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    QString program;

    // Starts the program, lets its window come up, and ends it as a session
    // end does (SIGTERM). Returns its exit code.
    int RunOnce() {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                           QStringLiteral("--disable-gpu"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {});
        if (!process.waitForStarted(10000))
            return -1;
        // The browser engine's helper starts with the start page; the window
        // shows right after.
        for (int waited = 0; !HasChildProcess(process.processId()) && waited < 20000; waited += 50)
            QTest::qWait(50);
        QTest::qWait(1500);
        process.terminate();
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
            return -2;
        }
        return process.exitCode();
    }

private slots:
    void initTestCase() {
        program = folder.filePath(QStringLiteral("BrenvikLekmora"));
        QVERIFY(QFile::copy(QStringLiteral(BRENVIK_EXECUTABLE), program));
        QVERIFY(
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A logo folder beside it makes it a portable copy, which keeps its
        // settings there too.
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("Logos")));
    }

    void firstRunWritesSecondRunRestores() {
        const QString settings = folder.filePath(QStringLiteral("bnvk.xml"));
        QCOMPARE(RunOnce(), 0);
        const QByteArray first = ReadAll(settings);
        QVERIFY2(first.contains("<Count>6</Count>"), first.constData());
        QVERIFY(first.contains(
            "<edtApiURL_Text>http://127.0.0.1:47633/api/v2/</edtApiURL_Text>"));
        QVERIFY(first.contains("<NormPos>"));

        // Edited while the program is not running.
        QByteArray edited = first;
        edited.replace("http://127.0.0.1:47633/api/v2/", "https://127.0.0.1:9/api/v2/");
        const qsizetype from = edited.indexOf("<cmbOnline_Items>");
        const qsizetype to = edited.indexOf("</cmbOnline_Items>");
        edited.replace(
            from, to - from,
            "<cmbOnline_Items>\r\n      <Item0>https://z.example/</Item0>\r\n      <Item1>Bitte "
            "ausw\xC3\xA4hlen...</Item1>\r\n      <Count>2</Count>\r\n    ");
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(edited);
        file.close();

        QCOMPARE(RunOnce(), 0);
        const QByteArray second = ReadAll(settings);
        QVERIFY2(second.contains("<edtApiURL_Text>https://127.0.0.1:9/api/v2/</edtApiURL_Text>"),
                 second.constData());
        QVERIFY(second.contains("<Item0>Bitte ausw\xC3\xA4hlen...</Item0>\r\n      "
                                "<Item1>https://z.example/</Item1>\r\n"
                                "      <Count>2</Count>"));
        QVERIFY(!QFile::exists(settings + QStringLiteral(".bad")));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
