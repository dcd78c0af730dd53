#include "TJvAppXMLFileStorage.h"
#include "TJvFormStorage.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A window with the two stored controls, as the main window names them.
struct Form {
    QWidget window;
    QComboBox *list = new QComboBox(&window);
    QLineEdit *address = new QLineEdit(&window);

    Form() {
        window.setObjectName(QStringLiteral("Form1"));
        list->setObjectName(QStringLiteral("cmbOnline"));
        list->setEditable(true);
        address->setObjectName(QStringLiteral("edtApiURL"));
        for (const char *item : {"Bitte auswählen...", "https://a.example/", "https://b.example/"})
            list->addItem(QString::fromUtf8(item));
        list->setCurrentIndex(0);
        address->setText(QStringLiteral("https://built-in.example/api/v2/"));
        window.setGeometry(20, 30, 300, 200);
    }
};

QByteArray Settings(const QByteArray &form1Body, const QByteArray &encoding = "UTF-8") {
    return "<?xml version=\"1.0\" encoding=\"" + encoding +
           "\" standalone=\"no\"?>\r\n<Configuration>\r\n  <Form1>\r\n" + form1Body +
           "  </Form1>\r\n</Configuration>\r\n";
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder;
    QString file;

    // Reads the file, restores the form as its first showing does, saves it
    // and writes the file, as one run of the program.
    void Run(Form &form, const std::function<void()> &whileShown = {}) {
        TJvAppXMLFileStorage storage(file);
        TJvFormStorage formStorage(&form.window, &storage);
        formStorage.StoredProps = {QStringLiteral("cmbOnline.Items"),
                                   QStringLiteral("edtApiURL.Text")};
        formStorage.RestoreFormPlacement();
        if (whileShown)
            whileShown();
        formStorage.SaveFormPlacement();
    }

private slots:
    void init() {
        file = folder.filePath(QStringLiteral("bnvk.xml"));
        QFile::remove(file);
        for (const QString &name : QDir(folder.path()).entryList(QDir::Files))
            QFile::remove(folder.filePath(name));
    }

    void namesAreMadeSafe() {
        QCOMPARE(TJvAppXMLFileStorage::SanitizeName("MinMaxPos(1920x1080)"),
                 QStringLiteral("MinMaxPos_1920x1080_"));
        QCOMPARE(TJvAppXMLFileStorage::SanitizeName("a b-c.d:e_f9"),
                 QStringLiteral("a_b-c.d:e_f9"));
        QCOMPARE(TJvAppXMLFileStorage::SanitizeName(QString::fromUtf8("Größe")),
                 QStringLiteral("Gr__e"));
    }

    void valuesRoundTripWithEntities() {
        {
            TJvAppXMLFileStorage storage(file);
            storage.WriteString("Form1\\edtApiURL_Text", "a&b<c>d\"e'f");
            storage.WriteString("Form1\\empty", "");
        }
        const QByteArray bytes = ReadAll(file);
        QVERIFY(
            bytes.contains("<edtApiURL_Text>a&amp;b&lt;c&gt;d&quot;e&apos;f</edtApiURL_Text>\r\n"));
        QVERIFY(bytes.contains("    <empty/>\r\n"));
        TJvAppXMLFileStorage again(file);
        QCOMPARE(again.ReadString("Form1\\edtApiURL_Text"), std::optional<QString>("a&b<c>d\"e'f"));
        QCOMPARE(again.ReadString("Form1\\empty"), std::optional<QString>(""));
        QCOMPARE(again.ReadString("Form1\\missing"), std::optional<QString>());
    }

    void listsComeBackSortedAndWhole_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("sorted on arrival")
            << QByteArray(
                   "    <cmbOnline_Items>\r\n      <Item0>https://z.example/</Item0>\r\n      "
                   "<Item1>Bitte "
                   "auswählen...</Item1>\r\n      <Item2>https://A.example/</Item2>\r\n      "
                   "<Count>3</Count>\r\n    </cmbOnline_Items>\r\n")
            << QStringList{QString::fromUtf8("Bitte auswählen..."), "https://A.example/",
                           "https://z.example/"};
        QTest::newRow("missing item is empty")
            << QByteArray("    <cmbOnline_Items>\r\n      <Item0>x</Item0>\r\n      "
                          "<Count>2</Count>\r\n    "
                          "</cmbOnline_Items>\r\n")
            << QStringList{"", "x"};
        QTest::newRow("count 0")
            << QByteArray(
                   "    <cmbOnline_Items>\r\n      <Count>0</Count>\r\n    </cmbOnline_Items>\r\n")
            << QStringList();
        QTest::newRow("no count: lines")
            << QByteArray("    <cmbOnline_Items>b\r\na\r\n</cmbOnline_Items>\r\n")
            << QStringList{"a", "b"};
        QTest::newRow("neither") << QByteArray("    <cmbOnline_Items/>\r\n") << QStringList();
    }
    void listsComeBackSortedAndWhole() {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, items);
        WriteAll(file, Settings("    <FormVersion>0</FormVersion>\r\n" + stored));
        Form form;
        QStringList restored;
        QString text;
        int current = 0;
        Run(form, [&] {
            for (int i = 0; i < form.list->count(); ++i)
                restored << form.list->itemText(i);
            text = form.list->currentText();
            current = form.list->currentIndex();
        });
        QCOMPARE(restored, items);
        QCOMPARE(text, QString::fromUtf8("Bitte auswählen...")); // the field's text stays
        QCOMPARE(current, -1);                                   // no entry chosen
        const QByteArray written = ReadAll(file);
        QVERIFY(written.contains(QStringLiteral("<Count>%1</Count>").arg(items.size()).toUtf8()));
        QVERIFY(!written.contains(
            QStringLiteral("<Item%1>").arg(items.size()).toUtf8())); // leftovers removed
    }

    void missingEntriesKeepTheirValues() {
        WriteAll(file, Settings("    <FormVersion>0</FormVersion>\r\n"));
        Form form;
        Run(form, [&] {
            QCOMPARE(form.list->count(), 3);
            QCOMPARE(form.address->text(), QStringLiteral("https://built-in.example/api/v2/"));
        });
    }

    void addressIsRestored() {
        WriteAll(
            file,
            Settings("    <edtApiURL_Text>https://127.0.0.1:8443/api/v2/</edtApiURL_Text>\r\n"));
        Form form;
        Run(form, [&] {
            QCOMPARE(form.address->text(), QStringLiteral("https://127.0.0.1:8443/api/v2/"));
        });
    }

    void windows1252FileStaysWindows1252() {
        const QByteArray original =
            Settings("    <FormVersion>0</FormVersion>\r\n"
                     "    <cmbOnline_Items>\r\n      <Item0>https://\xE4.example/\x80</Item0>\r\n"
                     "      <Count>1</Count>\r\n    </cmbOnline_Items>\r\n"
                     "    <edtApiURL_Text>https://x.example/api/v2/</edtApiURL_Text>\r\n",
                     "Windows-1252");
        WriteAll(file, original);
        Form form;
        Run(form,
            [&] { QCOMPARE(form.list->itemText(0), QString::fromUtf8("https://ä.example/€")); });
        const QByteArray written = ReadAll(file);
        QVERIFY(written.startsWith(
            "<?xml version=\"1.0\" encoding=\"Windows-1252\" standalone=\"no\"?>\r\n"));
        QVERIFY(
            written.contains("<Item0>https://\xE4.example/\x80</Item0>\r\n      <Count>1</Count>"));
        // Elements read keep their places; new ones (the placement) go to the end.
        QVERIFY(written.indexOf("<FormVersion>") < written.indexOf("<cmbOnline_Items>"));
        QVERIFY(written.indexOf("<edtApiURL_Text>") < written.indexOf("<ShowCmd>"));
    }

    void letterTheCodePageLacksIsKept() {
        WriteAll(file, Settings("    <edtApiURL_Text>x</edtApiURL_Text>\r\n", "Windows-1252"));
        Form form;
        Run(form, [&] { form.address->setText(QString::fromUtf8("https://日本.example/")); });
        QVERIFY(ReadAll(file).contains("https://&#x65E5;&#x672C;.example/"));
        Form again;
        Run(again,
            [&] { QCOMPARE(again.address->text(), QString::fromUtf8("https://日本.example/")); });
    }

    void savedOnlyVersionWhenNeverShown() {
        Form form;
        {
            TJvAppXMLFileStorage storage(file);
            TJvFormStorage formStorage(&form.window, &storage);
            formStorage.StoredProps = {QStringLiteral("cmbOnline.Items")};
            formStorage.SaveFormPlacement();
        }
        QCOMPARE(ReadAll(file), Settings("    <FormVersion>0</FormVersion>\r\n", "UTF-8"));
    }

    void placement_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("maximised");
        const QByteArray density =
            QByteArray::number(qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch()));
        QTest::newRow("applied") << "<PixelsPerInch>" + density +
                                        "</PixelsPerInch><NormPos>40,50,440,350</NormPos>"
                                 << QRect(40, 50, 400, 300) << false;
        QTest::newRow("other density")
            << QByteArray("<PixelsPerInch>1</PixelsPerInch><NormPos>40,50,440,350</NormPos>")
            << QRect(20, 30, 300, 200) << false;
        QTest::newRow("left not left of right")
            << "<PixelsPerInch>" + density + "</PixelsPerInch><NormPos>440,50,40,350</NormPos>"
            << QRect(20, 30, 300, 200) << false;
        QTest::newRow("corner off every screen")
            << "<PixelsPerInch>" + density + "</PixelsPerInch><NormPos>40,50,99999,350</NormPos>"
            << QRect(20, 30, 300, 200) << false;
        QTest::newRow("maximised")
            << "<PixelsPerInch>" + density +
                   "</PixelsPerInch><NormPos>40,50,440,350</NormPos><ShowCmd>3</ShowCmd>"
            << QRect(40, 50, 400, 300) << true;
    }
    void placement() {
        QFETCH(QByteArray, stored);
        QFETCH(QRect, geometry);
        QFETCH(bool, maximised);
        WriteAll(file, Settings(stored));
        Form form;
        Run(form, [&] {
            QCOMPARE(form.window.isMaximized(), maximised);
            QCOMPARE(maximised ? form.window.normalGeometry() : form.window.geometry(), geometry);
        });
        const QByteArray written = ReadAll(file);
        QVERIFY(written.contains(
            QStringLiteral("<ShowCmd>%1</ShowCmd>").arg(maximised ? 3 : 1).toUtf8()));
        QVERIFY(written.contains(QStringLiteral("<NormPos>%1,%2,%3,%4</NormPos>")
                                     .arg(geometry.left())
                                     .arg(geometry.top())
                                     .arg(geometry.left() + geometry.width())
                                     .arg(geometry.top() + geometry.height())
                                     .toUtf8()));
    }

    void showCommands() {
        QCOMPARE(StateOfShowCmd(1), std::optional(Qt::WindowNoState));
        QCOMPARE(StateOfShowCmd(9), std::optional(Qt::WindowNoState));
        QCOMPARE(StateOfShowCmd(7), std::optional(Qt::WindowMinimized));
        QCOMPARE(StateOfShowCmd(3), std::optional(Qt::WindowMaximized));
        QCOMPARE(StateOfShowCmd(4), std::optional<Qt::WindowState>());
        QCOMPARE(ShowCmdOfState(Qt::WindowMaximized), 3);
        QCOMPARE(ShowCmdOfState(Qt::WindowMinimized | Qt::WindowMaximized), 2);
    }

    void fileEditedDuringTheRunIsOverwritten() {
        WriteAll(file, Settings("    <edtApiURL_Text>https://one.example/</edtApiURL_Text>\r\n"));
        Form form;
        Run(form, [&] {
            WriteAll(file,
                     Settings("    <edtApiURL_Text>https://edited.example/</edtApiURL_Text>\r\n"));
        });
        QVERIFY(ReadAll(file).contains("https://one.example/"));
    }

    void readOnlyFileIsNeverWritten() {
        const QByteArray original =
            Settings("    <edtApiURL_Text>https://one.example/</edtApiURL_Text>\r\n");
        WriteAll(file, original);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        Form form;
        Run(form, [&] {
            QCOMPARE(form.address->text(), QStringLiteral("https://one.example/"));
            form.address->setText(QStringLiteral("https://two.example/"));
        });
        QCOMPARE(ReadAll(file), original);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    }

    void unwritableFolderIsSkipped() {
        WriteAll(folder.filePath("not-a-folder"), "x");
        file = folder.filePath(QStringLiteral("not-a-folder/bnvk.xml"));
        Form form;
        Run(form); // no message, no crash
        QVERIFY(!QFile::exists(file));
        QCOMPARE(ReadAll(folder.filePath("not-a-folder")), QByteArray("x"));
    }

    void unreadableFileIsKeptAside_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not well-formed")
            << QByteArray("<Configuration><Form1><edtApiURL_Text>hand edit</Form1>");
        QTest::newRow("unknown encoding")
            << QByteArray("<?xml version=\"1.0\" encoding=\"klingon-42\"?><Configuration/>");
        QTest::newRow("not XML at all") << QByteArray("\x00\x01\x02 binary", 10);
    }
    void unreadableFileIsKeptAside() {
        QFETCH(QByteArray, content);
        WriteAll(file, content);
        Form form;
        Run(form, [&] {
            QCOMPARE(form.list->count(), 3); // built-in values
            QCOMPARE(form.address->text(), QStringLiteral("https://built-in.example/api/v2/"));
        });
        QCOMPARE(ReadAll(file + ".bad"), content);
        QVERIFY(ReadAll(file).contains("<Count>3</Count>"));
        // A second bad file does not replace the first one kept aside.
        WriteAll(file, content);
        Form again;
        Run(again);
        QCOMPARE(ReadAll(file + ".bad1"), content);
    }

    void killDuringTheWriteLeavesTheOldFileWhole() {
        const QByteArray original =
            Settings("    <edtApiURL_Text>https://one.example/</edtApiURL_Text>\r\n");
        WriteAll(file, original);
        const pid_t child = fork();
        if (child == 0) {
            // A value large enough that writing it takes a while.
            TJvAppXMLFileStorage storage(file);
            storage.WriteString("Form1\\edtApiURL_Text",
                                QString(64 * 1024 * 1024, QLatin1Char('x')));
            storage.Flush();
            _exit(0);
        }
        // Kill it once the new file (a file of its own in the same folder,
        // maybe without a name yet) has begun to fill.
        bool writing = false;
        const QString descriptors = QStringLiteral("/proc/%1/fd").arg(child);
        for (int waited = 0; !writing && waited < 60000; waited += 2) {
            for (const QFileInfo &entry :
                 QDir(descriptors).entryInfoList(QDir::Files | QDir::System)) {
                const QString target = entry.symLinkTarget();
                if (target.startsWith(folder.path()) &&
                    !target.endsWith(QLatin1String("/bnvk.xml")) &&
                    QFileInfo(entry.filePath()).size() > 0)
                    writing = true;
            }
            if (!writing)
                QTest::qSleep(2);
        }
        kill(child, SIGKILL);
        QVERIFY(writing);
        int status = 0;
        waitpid(child, &status, 0);
        QCOMPARE(ReadAll(file), original);
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
