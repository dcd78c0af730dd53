// Where the settings file and the logos are: beside the executable for a
// portable copy, in the user's configuration folder and the installed data
// folder otherwise.

#include "AppFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The rules are checked at two levels: choice() hands ChooseAppFolders invented paths and
// ready-made flags, while fromTheDisk() lets AppFoldersFor find out the same facts from a folder
// filled for each row.
class TestAppFolders : public QObject {
    Q_OBJECT

private slots:
    void choice_data() {
        QTest::addColumn<QString>("appDir");
        QTest::addColumn<bool>("hasSettings");
        QTest::addColumn<bool>("hasLogos");
        QTest::addColumn<QString>("configDir");
        QTest::addColumn<QString>("settingsFile");
        QTest::addColumn<QString>("dataDir");

        const QString config = QStringLiteral("/home/ute/.config");
        // One of the two flags is enough for a portable copy: with only logos present, the
        // settings file is still expected beside the executable, though none exists yet.
        QTest::newRow("build folder: logos beside")
            << "/work/build/bin/" << false << true << config << "/work/build/bin/bnvk.xml"
            << "/work/build/bin/";
        QTest::newRow("unpacked copy: settings beside")
            << "/media/stick/Lekmora/" << true << false << config << "/media/stick/Lekmora/bnvk.xml"
            << "/media/stick/Lekmora/";
        QTest::newRow("both beside") << "/opt/x/" << true << true << config << "/opt/x/bnvk.xml"
                                     << "/opt/x/";
        // The data folder is derived from the executable's folder by replacing its last part:
        // /usr/bin/ gives /usr/share/brenvik-lekmora/.
        QTest::newRow("installed in /usr") << "/usr/bin/" << false << false << config
                                           << "/home/ute/.config/brenvik-lekmora/bnvk.xml"
                                           << "/usr/share/brenvik-lekmora/";
        // Here the configuration folder ends in a slash, unlike in the other rows, and the result
        // must still hold a single one.
        QTest::newRow("installed in another prefix")
            << "/opt/lekmora/bin/" << false << false << config + QLatin1Char('/')
            << "/home/ute/.config/brenvik-lekmora/bnvk.xml"
            << "/opt/lekmora/share/brenvik-lekmora/";
        QTest::newRow("blank in the prefix") << "/home/ute/my apps/bin/" << false << false << config
                                             << "/home/ute/.config/brenvik-lekmora/bnvk.xml"
                                             << "/home/ute/my apps/share/brenvik-lekmora/";
        // Without a configuration folder the settings path stays empty instead of becoming
        // /brenvik-lekmora/bnvk.xml at the root; the data folder does not depend on it.
        QTest::newRow("no configuration folder") << "/usr/bin/" << false << false << QString()
                                                 << QString() << "/usr/share/brenvik-lekmora/";
    }
    void choice() {
        QFETCH(QString, appDir);
        QFETCH(bool, hasSettings);
        QFETCH(bool, hasLogos);
        QFETCH(QString, configDir);
        QFETCH(QString, settingsFile);
        QFETCH(QString, dataDir);
        const TAppFolders folders = ChooseAppFolders(appDir, {hasSettings, hasLogos}, configDir);
        QCOMPARE(folders.SettingsFile, settingsFile);
        QCOMPARE(folders.DataDir, dataDir);
    }

    // The same choice made from what a real folder holds.
    void fromTheDisk_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<bool>("portable");
        // The empty entry means that nothing is created in the folder.
        QTest::newRow("empty folder") << QString() << false << false;
        QTest::newRow("settings file") << "bnvk.xml" << false << true;
        QTest::newRow("logo folder") << "Logos" << true << true;
        // Name and kind must both match: a plain file cannot serve as the logo folder, nor a
        // folder as the settings file, so this row and the next count as installed.
        QTest::newRow("a file named Logos") << "Logos" << false << false;
        QTest::newRow("a folder named bnvk.xml") << "bnvk.xml" << true << false;
    }
    void fromTheDisk() {
        QFETCH(QString, entry);
        QFETCH(bool, isFolder);
        QFETCH(bool, portable);
        const QTemporaryDir root;
        QVERIFY(root.isValid());
        // The bin level keeps the sibling share folder inside the temporary root. The closing
        // slash is needed because names are appended directly and DataDir is compared with it.
        const QString appDir = root.path() + QStringLiteral("/bin/");
        QVERIFY(QDir().mkpath(appDir));
        if (isFolder)
            QVERIFY(QDir(appDir).mkdir(entry));
        else if (!entry.isEmpty()) {
            // An empty file is enough, since its presence decides and not its content. It is
            // closed at the end of this block, before the folder is examined.
            QFile file(appDir + entry);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        const TAppFolders folders = AppFoldersFor(appDir);
        if (portable) {
            QCOMPARE(folders.SettingsFile, appDir + QStringLiteral("bnvk.xml"));
            QCOMPARE(folders.DataDir, appDir);
        } else {
            // The expected path comes from the account running the test, so it differs between
            // machines. GenericConfigLocation carries no application name, which is why the folder
            // is appended here.
            QCOMPARE(folders.SettingsFile,
                     QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         QStringLiteral("/brenvik-lekmora/bnvk.xml"));
            // No share folder was created under root, so this path has to be computed from appDir
            // and not found by searching.
            QCOMPARE(folders.DataDir, root.path() + QStringLiteral("/share/brenvik-lekmora/"));
        }
    }

    void settingsFolderIsCreated() {
        const QTemporaryDir config;
        QVERIFY(config.isValid());
        // The empty braces leave both flags false, which selects the installed layout and puts the
        // settings below the temporary folder.
        const TAppFolders folders =
            ChooseAppFolders(QStringLiteral("/usr/bin/"), {}, config.path());
        QVERIFY(MakeSettingsFolder(folders));
        QVERIFY(QFileInfo(config.path() + QStringLiteral("/brenvik-lekmora")).isDir());
        QVERIFY(MakeSettingsFolder(folders)); // there already
        // An empty configuration folder yields an empty settings path, so there is nothing to
        // create and the call must report failure.
        QVERIFY(!MakeSettingsFolder(ChooseAppFolders(QStringLiteral("/usr/bin/"), {}, QString())));
    }
};

// Runs with a QCoreApplication only, so the test needs no display.
QTEST_GUILESS_MAIN(TestAppFolders)
#include "tst_appfolders.moc"
