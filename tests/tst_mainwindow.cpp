#include "Accessibility.h"
#include "AppTestMain.h"
#include "DelayedVerdicts.h"
#include "Exceptions.h"
#include "HtmlViewProbe.h"
#include "HttpClient.h"
#include "JSONDoc.h"
#include "JSONTreeView.h"
#include "LocalOnly.h"
#include "ModalWatcher.h"
#include "OperatingSystem.h"
#include "RunningServer.h"
#include "ScriptedServer.h"
#include "THtLabel.h"
#include "THtPanel.h"
#include "THtTextPanel.h"
#include "TImage.h"
#include "TJvAppXMLFileStorage.h"
#include "TJvFormStorage.h"
#include "TestCertificates.h"
#include "Unit2.h"
#include "VisualStyle.h"
#include "ui_Unit2.h"
#include "ui_untMain.h"
#include "untMain.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace HtmlViewProbe;

namespace {

const QStringList TemplateLines = {
    R"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN")",
    R"("http://www.w3.org/TR/html4/strict.dtd">)",
    "<html lang=en>",
    "<head>",
    "",
    "<style>",
    "body {font-family: Calibri,Helvetica,Arial,sans-serif; margin: 0; color:#000;font-size: "
    "16px;}",
    "h1, h2 {color: #fff}",
    ".banner {background:linear-gradient(135deg,#320f0f 0,#7B2929 100%); color:#fff; padding: 10px "
    "10px 10px 15px;}",
    ".banner p {font-size: 1.2em;}",
    "a {border-bottom-color: #a65c5c; color: #fff;}",
    "a, a:link, a:visited {",
    "  outline: none;",
    "  text-decoration: none;",
    "  border-bottom: 1px solid #a65c5c;",
    "  border-bottom-color: rgb(166, 92, 92);",
    "  color: #d3d3d3;",
    "}",
    "td, th {border: solid #abc 1px; padding: 3 3;color:#fff;}",
    "th {resize: horizontal; draggable: true}",
    "table {border-collapse: collapse; font-size: 1.1em; color:#fff}",
    ".pwnedRow {background:linear-gradient(135deg,#320f0f 0,#7B2929 100%); font-size: 1.1em;}",
    ".pwnedRow p {font-size: 1.1em;}",
    ".noPwnage {background: linear-gradient(135deg,#0f3212 0,#348f38 100%);color:#fff;text-align: "
    "center;}",
    ".startpage {background: linear-gradient(to bottom, #88bfe8 0%,#70b0e0 100%); "
    "color:#000;text-align: center;font-size: 1.2em; padding: 10px 10px 10px 15px;}",
    ".pwnTitle {padding:20px 0;}",
    " </style>",
    "</head>",
    " <body>",
};

const QString StartPage = QStringLiteral(
    "<div class=\"startpage\"><p>Über 700 Millionen gestohlene Log-in-Daten kursieren im Internet. "
    "Ob Ihr Log-in dabei ist, prüfen Sie mit diesem Tool. Sie können herausfinden, ob Ihre "
    "E-Mail-Adresse oder ein von Ihnen genutztes Passwort in den gestohlenen Datensätzen "
    "enthalten ist.</p></div>");

// Types the text as key presses, also letters that have no key of their own.
void TypeText(QWidget *widget, const QString &text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

QAccessibleInterface *Accessible(QObject *object) {
    return QAccessible::queryAccessibleInterface(object);
}

// Counts how often a widget is shown: each time, Qt tells assistive
// technology that the object became visible.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QObject *watched) { watched->installEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Show)
            ++shown;
        return false;
    }
};

bool Near(const QColor &actual, const QColor &expected, int tolerance = 6) {
    return qAbs(actual.red() - expected.red()) <= tolerance &&
           qAbs(actual.green() - expected.green()) <= tolerance &&
           qAbs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace

// Takes the addresses the program hands to the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    UrlCatcher() {
        for (const char *scheme : {"http", "https", "file", "mailto", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    }
    ~UrlCatcher() override {
        for (const char *scheme : {"http", "https", "file", "mailto", "ftp"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QStringList opened;

public slots:
    void Open(const QUrl &url) { opened << url.toString(); }
};

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TForm1> form;
    Ui::TForm1 *ui = nullptr;
    std::unique_ptr<TestCertificates> certificates;

    // A TLS server of the breach service: a found address and a found digest
    // answer 200, anything else 404.
    std::unique_ptr<TlsServer> NewServiceServer() {
        auto server =
            std::make_unique<TlsServer>(certificates->server.get(), certificates->serverKey.get());
        server->Server().Get(R"(/api/v2/breachedaccount/(.*))", [](const httplib::Request &request,
                                                                   httplib::Response &response) {
            if (request.matches[1] != "found@example.org") {
                response.status = 404;
                return;
            }
            response.set_content("[{\"Name\":\"Alpha\",\"Description\":\"See <a "
                                 "href=\\\"https://alpha.example/\\\">it</a>.\","
                                 "\"DataClasses\":[\"Passwords\"]}]",
                                 "application/json; charset=utf-8");
        });
        server->Server().Get(R"(/api/v2/pwnedpassword/(.*))", [](const httplib::Request &request,
                                                                 httplib::Response &response) {
            // The digest of "abc" is known; everything else is not.
            response.status =
                request.matches[1] == "a9993e364706816aba3e25717850c26c9cd0d89d" ? 200 : 404;
        });
        server->Start();
        return server;
    }

    void UseService(int port) {
        form->NetHTTPClient1->CaFile = certificates->caFile;
        ui->edtApiURL->setText(QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(port));
    }

    // The widget with keyboard focus, or the HTML view that contains it.
    QWidget *FocusOwner() const {
        QWidget *focus = QApplication::focusWidget();
        return focus && ui->HtPanel1->isAncestorOf(focus) ? ui->HtPanel1 : focus;
    }

private slots:
    void initTestCase() {
        TalkDirectly();
        certificates = std::make_unique<TestCertificates>();
    }

    void init() {
        form = std::make_unique<TForm1>();
        form->SetForm2(std::make_unique<TForm2>());
        ui = &form->Controls();
    }
    void cleanup() {
        form.reset();
        ui = nullptr;
    }

    void windowAndBands() {
        QCOMPARE(form->windowTitle(), QStringLiteral("Brenvik Lekmora v1.2"));
        QCOMPARE(form->size(), QSize(850, 613));
        QCOMPARE(form->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(form->font().pointSize(), 8);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(ui->Panel4->geometry(), QRect(0, 0, 850, 81));
        QCOMPARE(ui->Panel2->geometry(), QRect(0, 81, 850, 75));
        QCOMPARE(ui->Panel3->geometry(), QRect(0, 156, 850, 438));
        QCOMPARE(ui->StatusBarMain->geometry(), QRect(0, 594, 850, 19));
        QCOMPARE(ui->HtPanel1->size(), QSize(848, 436));
        QCOMPARE(ui->StatusBarMain->currentMessage(), QString());

        // Growing the window grows only the result area; the busy indicator keeps its place.
        form->resize(1000, 800);
        QTRY_COMPARE(ui->Panel3->height(), 800 - 81 - 75 - 19);
        QCOMPARE(ui->Panel4->height(), 81);
        QCOMPARE(ui->Panel2->height(), 75);
        QCOMPARE(ui->StatusBarMain->height(), 19);
        QCOMPARE(ui->HtPanel1->size(), QSize(998, ui->Panel3->height() - 2));
        QCOMPARE(ui->Panel6->pos(), QPoint(341, 38));
        QCOMPARE(ui->Panel6->parentWidget(), ui->Panel3);
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("band");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hidden");

        QTest::newRow("Image1") << "Image1"
                                << "TImage"
                                << "Panel4" << QRect(16, 24, 169, 41) << "" << true << false;
        QTest::newRow("Label5") << "Label5"
                                << "QLabel"
                                << "Panel4" << QRect(188, 24, 225, 45) << "Lekmora" << true
                                << false;
        QTest::newRow("rd1") << "rd1"
                             << "QRadioButton"
                             << "Panel2" << QRect(15, 17, 113, 17) << "E-Mail prüfen" << true
                             << false;
        QTest::newRow("rd2") << "rd2"
                             << "QRadioButton"
                             << "Panel2" << QRect(16, 40, 113, 17) << "Passwort prüfen" << true
                             << false;
        QTest::newRow("chkUseHash") << "chkUseHash"
                                    << "QCheckBox"
                                    << "Panel2" << QRect(140, 15, 14, 17) << "" << false << false;
        QTest::newRow("lblHash") << "lblHash"
                                 << "TClickLabel"
                                 << "Panel2" << QRect(164, 15, 190, 16)
                                 << "Passwort als Hash senden (sha1)" << false << false;
        QTest::newRow("edtToCheck") << "edtToCheck"
                                    << "QLineEdit"
                                    << "Panel2" << QRect(141, 38, 267, 21) << "" << true << false;
        QTest::newRow("btnCheck") << "btnCheck"
                                  << "QPushButton"
                                  << "Panel2" << QRect(426, 17, 145, 43) << "Prüfung starten"
                                  << true << false;
        QTest::newRow("Label2") << "Label2"
                                << "QLabel"
                                << "Panel2" << QRect(590, 6, 187, 32)
                                << "Weitere Tests in einem externen Browser starten:" << true
                                << false;
        QTest::newRow("cmbOnline")
            << "cmbOnline"
            << "QComboBox"
            << "Panel2" << QRect(590, 40, 189, 21) << "Bitte auswählen..." << true << false;
        QTest::newRow("edtApiURL") << "edtApiURL"
                                   << "QLineEdit"
                                   << "Panel2" << QRect(405, 6, 121, 21)
                                   << "http://127.0.0.1:47633/api/v2/" << true << true;
        QTest::newRow("MemoTemplate") << "MemoTemplate"
                                      << "QPlainTextEdit"
                                      << "Panel2" << QRect() << "" << true << true;
        QTest::newRow("HtPanel1") << "HtPanel1"
                                  << "THtPanel"
                                  << "Panel3" << QRect(1, 1, 848, 436) << "" << true << false;
        QTest::newRow("Panel6") << "Panel6"
                                << "QFrame"
                                << "Panel3" << QRect(341, 38, 185, 97) << "" << true << true;
        QTest::newRow("HtLabel1") << "HtLabel1"
                                  << "THtLabel"
                                  << "Panel6" << QRect(65, 15, 37, 37) << "" << true << true;
        QTest::newRow("Image2") << "Image2"
                                << "TImage"
                                << "Panel3" << QRect() << "" << true << true;
        QTest::newRow("StatusBarMain") << "StatusBarMain"
                                       << "QStatusBar"
                                       << "Panel1" << QRect() << "" << true << false;
    }
    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, band);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QFETCH(bool, hidden);

        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto *widget = form->findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
        QCOMPARE(widget->parentWidget()->objectName(), band);
        if (geometry.isValid())
            QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(widget->isEnabled(), enabled);
        QCOMPARE(widget->isHidden(), hidden);

        QString shown;
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            shown = button->text();
        else if (auto *label = qobject_cast<QLabel *>(widget))
            shown = label->text();
        else if (auto *edit = qobject_cast<QLineEdit *>(widget))
            shown = edit->text();
        else if (auto *combo = qobject_cast<QComboBox *>(widget))
            shown = combo->currentText();
        QCOMPARE(shown, text);
    }

    void controlDetails() {
        QVERIFY(ui->rd1->isChecked());
        QVERIFY(!ui->rd2->isChecked());
        QVERIFY(!ui->chkUseHash->isChecked());
        QVERIFY(ui->chkUseHash->text().isEmpty());
        QCOMPARE(ui->edtToCheck->placeholderText(),
                 QStringLiteral("E-Mail-Adresse oder Passwort eingeben..."));
        QVERIFY(ui->btnCheck->isDefault());
        QVERIFY(ui->Label2->wordWrap());
        QVERIFY(ui->cmbOnline->isEditable());
        QCOMPARE(ui->cmbOnline->currentIndex(), 0);
        QCOMPARE(ui->Label5->font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(ui->Label5->font().pointSize(), 24);
        for (QWidget *label :
             {static_cast<QWidget *>(ui->rd1), static_cast<QWidget *>(ui->rd2),
              static_cast<QWidget *>(ui->lblHash), static_cast<QWidget *>(ui->Label2),
              static_cast<QWidget *>(ui->Label5)}) {
            QCOMPARE(label->palette().color(QPalette::Active, QPalette::WindowText),
                     QColor(Qt::white));
            if (label != ui->Label5)
                QCOMPARE(label->font().pointSize(), 10);
        }
        QCOMPARE(ui->Image1->pixmap().size(), QSize(160, 36));
        QVERIFY(ui->Image1->pixmap().hasAlphaChannel());

        QVERIFY(form->JSONDocMain);
        QVERIFY(form->JSONTreeViewMain->isHidden());
        QCOMPARE(form->JSONTreeViewMain->JSONDocument(), form->JSONDocMain);
        QVERIFY(form->JSONTreeViewMain->VisibleChildrenCounts());
        QVERIFY(!form->JSONTreeViewMain->VisibleByteSizes());
        QVERIFY(!form->JSONDocMain->IsActive());

        const QUrl base(ui->edtApiURL->text());
        // The local lookup service: nothing typed here leaves the machine.
        QCOMPARE(base.scheme(), QStringLiteral("http"));
        QCOMPARE(base.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(base.port(), 47633);
        QCOMPARE(base.path(), QStringLiteral("/api/v2/"));
    }

    void busyPicture() {
        QMovie movie(ui->Image2->pictureFile());
        QCOMPARE(movie.format(), QByteArray("gif"));
        QCOMPARE(movie.frameCount(), 16);
        QCOMPARE(movie.loopCount(), -1);
        // Eight strokes, upper left first and then clockwise, around a clear centre.
        const QList<QPoint> strokes = {{8, 8},   {18, 5},  {28, 8}, {31, 18},
                                       {28, 28}, {18, 31}, {8, 28}, {5, 18}};
        const QColor pale(0xBD, 0xCB, 0xD8), dark(0x06, 0x2B, 0x4E);
        for (int frame = 1; frame <= 16; ++frame) {
            QVERIFY(movie.jumpToFrame(frame - 1));
            const QImage image = movie.currentImage();
            QCOMPARE(image.size(), QSize(37, 37));
            QCOMPARE(movie.nextFrameDelay(), 100);
            QCOMPARE(image.pixelColor(18, 18).alpha(), 0);
            for (int stroke = 0; stroke < 8; ++stroke) {
                const bool isDark = frame <= 8 ? stroke < frame : stroke >= frame - 8;
                QCOMPARE(image.pixelColor(strokes[stroke]), isDark ? dark : pale);
            }
        }
    }

    void appDirOfExecutable_data() {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("folder");
        QTest::newRow("nested") << "/opt/lekmora/bin/BrenvikLekmora"
                                << "/opt/lekmora/bin/";
        QTest::newRow("one level") << "/opt/BrenvikLekmora"
                                   << "/opt/";
        QTest::newRow("root") << "/BrenvikLekmora"
                              << "/";
        QTest::newRow("blank in name") << "/home/a b/Lekmora App/BrenvikLekmora"
                                       << "/home/a b/Lekmora App/";
    }
    void appDirOfExecutable() {
        QFETCH(QString, executable);
        QFETCH(QString, folder);
        QCOMPARE(ExecutableFolder(executable), folder);
    }

    void appDirIsSetAtCreation() {
        QCOMPARE(AppDir, QCoreApplication::applicationDirPath() + QLatin1Char('/'));
    }

    void startPageFollowsTemplate() {
        QCOMPARE(ui->MemoTemplate->toPlainText().split(QLatin1Char('\n')), TemplateLines);
        QCOMPARE(StartPageLine(), StartPage);
        QCOMPARE(ui->HtPanel1->HTML().Lines(), TemplateLines + QStringList{StartPage});
    }

    void resetLeavesTemplateOnly() {
        ui->HtPanel1->HTML().Add(QStringLiteral("<p>earlier verdict</p>"));
        form->ResetPageToTemplate();
        QCOMPARE(ui->HtPanel1->HTML().Lines(), TemplateLines);
    }

    void modeControls() {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QPoint onLabel(5, 8);

        // E-mail mode: the label is disabled and a click on it changes nothing.
        QTest::mouseClick(ui->lblHash, Qt::LeftButton, {}, onLabel);
        QVERIFY(!ui->chkUseHash->isChecked());

        QTest::mouseClick(ui->rd2, Qt::LeftButton);
        QVERIFY(ui->rd2->isChecked());
        QVERIFY(ui->chkUseHash->isEnabled());
        QVERIFY(ui->lblHash->isEnabled());

        QTest::mouseClick(ui->lblHash, Qt::LeftButton, {}, onLabel);
        QVERIFY(ui->chkUseHash->isChecked());
        QTest::mouseClick(ui->lblHash, Qt::LeftButton, {}, onLabel);
        QVERIFY(!ui->chkUseHash->isChecked());
        QTest::mouseClick(ui->lblHash, Qt::LeftButton, {}, onLabel);

        // Back to e-mail mode and again to password mode: the option stays checked.
        QTest::mouseClick(ui->rd1, Qt::LeftButton);
        QVERIFY(!ui->chkUseHash->isEnabled());
        QVERIFY(!ui->lblHash->isEnabled());
        QVERIFY(ui->chkUseHash->isChecked());
        QTest::mouseClick(ui->rd2, Qt::LeftButton);
        QVERIFY(ui->chkUseHash->isChecked());

        // The arrow keys switch the mode as a click does.
        ui->rd2->setFocus();
        QTest::keyClick(ui->rd2, Qt::Key_Up);
        QVERIFY(ui->rd1->isChecked());
        QVERIFY(!ui->chkUseHash->isEnabled());
        QTest::keyClick(ui->rd1, Qt::Key_Down);
        QVERIFY(ui->rd2->isChecked());
        QVERIFY(ui->chkUseHash->isEnabled());
    }

    void focusAndKeyboardOrder_data() {
        QTest::addColumn<bool>("passwordMode");
        QTest::addColumn<QStringList>("order");
        // Reading order: the radio buttons (one stop, arrows inside), the hash
        // option (password mode only), the input line, the button, the list,
        // the page, and around again.
        QTest::newRow("e-mail mode") << false << QStringList{"rd1",       "edtToCheck", "btnCheck",
                                                             "cmbOnline", "HtPanel1",   "rd1"};
        QTest::newRow("password mode")
            << true << QStringList{"rd2",       "chkUseHash", "edtToCheck", "btnCheck",
                                   "cmbOnline", "HtPanel1",   "rd2"};
    }
    void focusAndKeyboardOrder() {
        QFETCH(bool, passwordMode);
        QFETCH(QStringList, order);
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(FocusOwner(), ui->cmbOnline);

        if (passwordMode)
            ui->rd2->click();
        form->findChild<QWidget *>(order.first())->setFocus();
        QTRY_COMPARE(FocusOwner()->objectName(), order.first());
        for (const QString &next : order.mid(1)) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTRY_COMPARE(FocusOwner()->objectName(), next);
        }
    }

    // What a screen reader says of each control: its role and name, and the
    // cue text as the description where there is one.
    void accessibleNamesAndRoles_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        const auto row = [](const char *control, QAccessible::Role role, const char *name,
                            const char *description = "") {
            QTest::newRow(control) << control << int(role) << QString::fromUtf8(name)
                                   << QString::fromUtf8(description);
        };
        row("Image1", QAccessible::Graphic, "Brenvik"); // the word exists only in the picture
        row("Label5", QAccessible::StaticText, "Lekmora");
        row("rd1", QAccessible::RadioButton, "E-Mail prüfen");
        row("rd2", QAccessible::RadioButton, "Passwort prüfen");
        row("chkUseHash", QAccessible::CheckBox, "Passwort als Hash senden (sha1)");
        row("edtToCheck", QAccessible::EditableText, "E-Mail-Adresse oder Passwort",
            "E-Mail-Adresse oder Passwort eingeben...");
        row("btnCheck", QAccessible::Button, "Prüfung starten");
        row("HtPanel1", QAccessible::Client, "Ergebnis");
        row("Image2", QAccessible::Graphic, "Prüfung läuft");
        row("HtLabel1", QAccessible::Animation, "Prüfung läuft");
    }
    void accessibleNamesAndRoles() {
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        QFETCH(QString, description);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->ShowBusyIndicator(true); // the busy picture is a movie only while shown
        QAccessibleInterface *iface = Accessible(form->findChild<QWidget *>(control));
        QVERIFY(iface);
        QCOMPARE(int(iface->role()), role);
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(iface->text(QAccessible::Description), description);
    }

    // Every control and picture a reader can meet has a name: a new unnamed
    // one fails here, not only with a screen reader.
    void noUnnamedControlOrPicture() {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->ShowBusyIndicator(true);
        const QSet<QAccessible::Role> needName = {QAccessible::Graphic,  QAccessible::Animation,
                                                  QAccessible::Button,   QAccessible::RadioButton,
                                                  QAccessible::CheckBox, QAccessible::EditableText,
                                                  QAccessible::ComboBox, QAccessible::Client};
        QStringList unnamed;
        QList<QAccessibleInterface *> pending{Accessible(form.get())};
        for (int seen = 0; !pending.isEmpty() && seen < 1000; ++seen) {
            QAccessibleInterface *iface = pending.takeFirst();
            // The page's own tree is the engine's, named by the panel around it.
            if (iface->state().invisible || iface->object() == ui->HtPanel1->View())
                continue;
            if (needName.contains(iface->role()) && iface->text(QAccessible::Name).isEmpty())
                unnamed << iface->object()->objectName();
            if (iface->role() == QAccessible::ComboBox) // its list is Qt's own
                continue;
            for (int i = 0; i < iface->childCount(); ++i)
                pending << iface->child(i);
        }
        QCOMPARE(unnamed, QStringList());
    }

    // The list is labelled by the text above it, both ways round.
    void checkSiteListIsLabelled() {
        QAccessibleInterface *list = Accessible(ui->cmbOnline);
        QAccessibleInterface *label = Accessible(ui->Label2);
        QCOMPARE(list->role(), QAccessible::ComboBox);
        const auto labels = list->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->object(), ui->Label2);
        QCOMPARE(labels.first().first->text(QAccessible::Name),
                 QStringLiteral("Weitere Tests in einem externen Browser starten:"));
        const auto labelled = label->relations(QAccessible::Labelled);
        QCOMPARE(labelled.size(), 1);
        QCOMPARE(labelled.first().first->object(), ui->cmbOnline);
    }

    void firstTextLine_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("text");
        QTest::newRow("tags and blank lines skipped")
            << QStringList{"<div class=\"banner\">", "  ", "<div class=\"pwnTitle\">",
                           "<h2>Nicht erlaubt</h2>", "<p>Diese Anfrage ist nicht gültig.</p>"}
            << "Nicht erlaubt";
        QTest::newRow("references resolved, tags are breaks")
            << QStringList{"<p>A&amp;B<br>&lt;C&gt;</p>"} << "A&B <C>";
        QTest::newRow("picture only")
            << QStringList{"<td><img src=\"a.png\"></td>", "<td>T</td>"} << "T";
        QTest::newRow("no text") << QStringList{"<br>", "</div>"} << "";
        QTest::newRow("nothing") << QStringList{} << "";
    }
    void firstTextLine() {
        QFETCH(QStringList, lines);
        QFETCH(QString, text);
        QCOMPARE(FirstTextLine(lines), text);
    }

    // The alert shows only for readers: the window's pixels stay as they are,
    // even with the alert above everything else.
    void announcerPaintsNothing() {
        QWidget host;
        host.resize(40, 20);
        host.setStyleSheet(QStringLiteral("background: #7B2929"));
        host.setAutoFillBackground(true);
        TAnnouncer announcer(&host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QImage before = host.grab().toImage();
        announcer.raise();
        announcer.Announce(QStringLiteral("Nicht erlaubt"));
        QVERIFY(announcer.isVisible());
        QCOMPARE(host.grab().toImage(), before);
        QCOMPARE(announcer.focusPolicy(), Qt::NoFocus);
        QVERIFY(announcer.testAttribute(Qt::WA_TransparentForMouseEvents));
        announcer.Announce(QString());
        QVERIFY(announcer.isHidden());
    }

    // After each check the verdict's first line is announced once, by an
    // alert that becomes visible as a message box does; the focus stays in
    // the input line. A failure has its message box and nothing more.
    void verdictIsAnnounced_data() {
        QTest::addColumn<int>("mode"); // 0 e-mail, 2 password digest, -1 service down
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("announced");
        QTest::newRow("e-mail found") << 0 << "found@example.org"
                                      << "Jemand hat Ihre Daten gestohlen!";
        QTest::newRow("e-mail absent") << 0 << "absent@example.org"
                                       << "Keine Einträge in der Datenbank gefunden";
        QTest::newRow("password found") << 2 << "abc"
                                        << "Das Passwort ist in einer der Datenbanken enthalten";
        QTest::newRow("code without a verdict") << 0 << "busy@example.org"
                                                << "Status-Code = 503";
        QTest::newRow("failed") << -1 << "found@example.org"
                                << "";
    }
    void verdictIsAnnounced() {
        QFETCH(int, mode);
        QFETCH(QString, typed);
        QFETCH(QString, announced);
        auto server = NewServiceServer();
        ScriptedServer busy([](int socket, const std::string &, const ScriptedServer &) {
            ScriptedServer::Send(socket, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: "
                                         "0\r\nConnection: close\r\n\r\n");
        });
        int downPort = 0;
        {
            ScriptedServer gone([](int, const std::string &, const ScriptedServer &) {});
            downPort = gone.Port(); // nothing listens there once it is gone
        }
        UseService(server->Port());
        if (typed.startsWith(QLatin1String("busy")))
            ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(busy.Port()));
        if (mode < 0)
            ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(downPort));
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        if (mode == 2) {
            ui->rd2->click();
            ui->chkUseHash->setChecked(true);
        }
        TAnnouncer &announcer = *form->Announcer();
        QAccessibleInterface *alert = nullptr;
        for (int i = 0; i < Accessible(form.get())->childCount() && !alert; ++i) {
            if (Accessible(form.get())->child(i)->role() == QAccessible::AlertMessage)
                alert = Accessible(form.get())->child(i);
        }
        QVERIFY2(alert, "the window has no alert among its children");
        QCOMPARE(alert->object(), &announcer);
        QVERIFY(alert->state().invisible);

        const ShowCounter shows(&announcer);
        ModalWatcher watcher;
        for (int check = 1; check <= 2; ++check) { // each check is announced anew
            ui->edtToCheck->setFocus();
            ui->edtToCheck->setText(typed);
            QTest::keyClick(ui->edtToCheck, Qt::Key_Return);
            QCOMPARE(watcher.Shown().size(), mode < 0 ? check : 0);
            QCOMPARE(alert->text(QAccessible::Name), announced);
            QCOMPARE(alert->state().invisible, announced.isEmpty());
            QCOMPARE(shows.shown, announced.isEmpty() ? 0 : check);
            QCOMPARE(form->focusWidget(), ui->edtToCheck);
        }
        if (mode == 0 && announced.startsWith(QLatin1String("Jemand")))
            QCOMPARE(FirstTextLine(ui->HtPanel1->HTML().Lines().mid(TemplateLines.size())),
                     announced);
        // The next check withdraws the last verdict until its own is there.
        ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(downPort));
        ui->btnCheck->click();
        QVERIFY(alert->state().invisible);
    }

    // The error box's icon is named as Qt names its kind.
    void errorBoxIconIsNamed() {
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QString iconName;
        QAccessible::Role iconRole = QAccessible::NoRole;
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            auto *icon = box->findChild<QLabel *>(QStringLiteral("qt_msgboxex_icon_label"));
            QVERIFY(icon);
            iconName = Accessible(icon)->text(QAccessible::Name);
            iconRole = Accessible(icon)->role();
            box->buttons().first()->click();
        });
        ui->btnCheck->click(); // nothing typed
        QCOMPARE(iconName, QStringLiteral("Critical"));
        QCOMPARE(iconRole, QAccessible::Graphic);

        QMessageBox plain(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("x"));
        NameMessageBoxIcon(plain);
        for (const QLabel *label : plain.findChildren<QLabel *>())
            QVERIFY(label->accessibleName().isEmpty());
    }

    // The help dialog: its text labels the page, Tab goes page, button, page.
    void helpDialogForReadersAndKeyboard() {
        TForm2 &dialog = *form->Form2();
        auto &controls = dialog.Controls();
        const auto labels = Accessible(controls.HtPanel1)->relations(QAccessible::Label);
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first().first->object(), controls.Label1);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // Tab walks the page's links first, then leaves it for the button.
        controls.HtPanel1->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), controls.HtPanel1);
        for (int i = 0; i < 10 && QApplication::focusWidget() != controls.btnClose; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), controls.btnClose);
        QTest::keyClick(controls.btnClose, Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), controls.HtPanel1);
        dialog.close();
    }

    void enterStartsTheCheck() {
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QSignalSpy clicked(ui->btnCheck, &QPushButton::clicked);
        ModalWatcher watcher;
        ui->edtToCheck->setFocus();
        QTest::keyClick(ui->edtToCheck, Qt::Key_Return);
        QCOMPARE(clicked.count(), 1);
        QTest::keyClick(ui->edtToCheck, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(clicked.count(), 2);

        // Nothing typed: the error box, and nothing else changes.
        QCOMPARE(watcher.Shown().size(), 2);
        const ModalWatcher::Seen &box = watcher.Shown().first();
        QCOMPARE(box.caption, QStringLiteral("Fehler"));
        QCOMPARE(box.text,
                 QStringLiteral(
                     "Bitte geben Sie eine E-Mail-Adresse oder ein Passwort zur Prüfung ein."));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QStringList{"OK"});
        QCOMPARE(ui->HtPanel1->HTML().Lines(), TemplateLines + QStringList{StartPage});
        QCOMPARE(ui->StatusBarMain->currentMessage(), QString());
        QVERIFY(ui->btnCheck->isEnabled());
        QVERIFY(!CheckingPassword);

        ui->btnCheck->setEnabled(false); // a check is running
        QTest::keyClick(ui->edtToCheck, Qt::Key_Return);
        QCOMPARE(clicked.count(), 2);
    }

    void busyIndicatorShowsAndHidesTogether() {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(ui->Panel6->isHidden());
        QVERIFY(ui->HtLabel1->isHidden());
        QCOMPARE(ui->HtLabel1->htmlText(),
                 QStringLiteral("<body><img src=\"/form/image2\"></body>"));

        form->ShowBusyIndicator(true);
        QVERIFY(ui->Panel6->isVisible());
        QVERIFY(ui->HtLabel1->isVisible());
        QCOMPARE(ui->HtLabel1->PictureHolder(), ui->Image2);
        QVERIFY(ui->HtLabel1->Movie());
        QCOMPARE(ui->HtLabel1->Movie()->state(), QMovie::Running);
        QVERIFY(ui->Image2->isHidden());

        form->ShowBusyIndicator(false);
        QVERIFY(ui->Panel6->isHidden());
        QVERIFY(ui->HtLabel1->isHidden());
        QCOMPARE(ui->HtLabel1->Movie()->state(), QMovie::NotRunning);
    }

    void helpDialogIsCreatedHidden() {
        QVERIFY(form->Form2());
        QVERIFY(form->Form2()->isHidden());
        QCOMPARE(form->Form2()->windowModality(), Qt::ApplicationModal);
    }

    void missingStyleShowsItsBox() {
        auto &application = *qobject_cast<QApplication *>(QCoreApplication::instance());
        const QString sheetBefore = application.styleSheet();
        QString boxText;
        QTimer::singleShot(0, [&boxText] {
            QTRY_VERIFY(QApplication::activeModalWidget());
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            boxText = box->text();
            QVERIFY(box->button(QMessageBox::Close));
            box->button(QMessageBox::Close)->click();
        });
        QVERIFY(!ApplyVisualStyle(application, QStringLiteral("Windows11")));
        QCOMPARE(boxText, QStringLiteral("Stil 'Windows11' nicht gefunden"));
        QCOMPARE(application.styleSheet(), sheetBefore);

        QVERIFY(ApplyVisualStyle(application, QStringLiteral("Windows10")));
        QVERIFY(application.styleSheet().contains(QLatin1String("QPushButton")));
        application.setStyleSheet(sheetBefore);
    }

    void windowLooksAsDesigned() {
        auto &application = *qobject_cast<QApplication *>(QCoreApplication::instance());
        QVERIFY(ApplyVisualStyle(application, QStringLiteral("Windows10")));
        form = std::make_unique<TForm1>();
        ui = &form->Controls();
        QSignalSpy loaded(ui->HtPanel1, &THtPanel::PageLoaded);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(WaitForLoad(loaded));

        // Header band, control band and the start page's light blue band, which
        // the engine paints a little after the load.
        QImage shot;
        QTRY_VERIFY_WITH_TIMEOUT(
            (shot = form->grab().toImage(),
             Near(shot.pixelColor(20, 81 + 75 + 10), QColor(0x88, 0xbf, 0xe8), 12)),
            10000);
        QVERIFY(Near(shot.pixelColor(700, 10), QColor(0x00, 0x32, 0x6D), 0));
        QVERIFY(Near(shot.pixelColor(840, 81 + 70), QColor(0x7B, 0x29, 0x29), 0));
        QVERIFY(Near(shot.pixelColor(840, 81 + 75 + 60), QColor(0x79, 0xb6, 0xe4), 12));
        QVERIFY(Near(shot.pixelColor(840, 594 - 20), QColor(Qt::white), 2));

        // Black text, centred: dark pixels on both sides of the middle of the band.
        int darkLeft = 0, darkRight = 0;
        for (int y = 81 + 75 + 20; y < 81 + 75 + 110; ++y) {
            for (int x = 0; x < 850; ++x) {
                if (shot.pixelColor(x, y).lightness() < 60)
                    ++(x < 425 ? darkLeft : darkRight);
            }
        }
        QVERIFY(darkLeft > 200);
        QVERIFY(darkRight > 200);
        QVERIFY(qAbs(darkLeft - darkRight) < (darkLeft + darkRight) / 4);
        application.setStyleSheet(QString());
    }
    void showJsonFileAppendsTheVerdict() {
        form->ResetPageToTemplate();
        CheckingPassword = true;
        form->ShowJsonFile(404, QString());
        QCOMPARE(ui->HtPanel1->HTML().Count(), TemplateLines.size() + 6);
        QCOMPARE(ui->HtPanel1->HTML().Strings(TemplateLines.size() + 2),
                 QStringLiteral(
                     "<h2>Keine Einträge für das Passwort in einer der Datenbanken gefunden</h2>"));

        form->ResetPageToTemplate();
        CheckingPassword = false;
        const int renders = ui->HtPanel1->RenderCount();
        QVERIFY_THROWS_EXCEPTION(EInvalidCast,
                                 form->ShowJsonFile(200, QStringLiteral("{\"Name\":\"A\"}")));
        QCOMPARE(ui->HtPanel1->HTML().Lines(), TemplateLines);
        QVERIFY(!ui->HtPanel1->HTML().Updating());
        QCOMPARE(ui->HtPanel1->RenderCount(), renders);

        form->ShowJsonFile(200, QStringLiteral("[{\"Name\":\"A\"},{\"Name\":\"B\"}]"));
        QCOMPARE(ui->HtPanel1->RenderCount(), renders + 1);
        QCOMPARE(ui->HtPanel1->HTML().Lines().last(), QStringLiteral("</html>"));
    }

    void breachPageShowsLinksAndLogosAsStyled() {
        QTemporaryDir app;
        QVERIFY(app.isValid());
        QVERIFY(QDir(app.path()).mkdir(QStringLiteral("Logos")));
        QVERIFY(QFile::copy(QFINDTESTDATA("../src/check/Logos/nologo.png"),
                            app.path() + "/Logos/nologo.png"));
        const QString savedAppDir = AppDir;
        AppDir = app.path() + QLatin1Char('/');

        QSignalSpy loaded(ui->HtPanel1, &THtPanel::PageLoaded);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->ResetPageToTemplate();
        CheckingPassword = false;
        loaded.clear();
        form->ShowJsonFile(
            200,
            QStringLiteral(
                "[{\"Name\":\"Alpha\",\"LogoType\":\"png\",\"Description\":\"See <a id=\\\"l\\\" "
                "href=\\\"https://alpha.example/\\\">the notice</a>.\",\"DataClasses\":[\"Email "
                "addresses\"]},{\"Name\":\"Beta\",\"Description\":\"b\"},{\"Name\":\"Gamma\"}]"));
        AppDir = savedAppDir;
        QVERIFY(WaitForLoad(loaded));
        QCOMPARE(
            Evaluate(*ui->HtPanel1, "document.querySelectorAll('#tab tbody tr').length").toInt(),
            3);

        const QString style = QStringLiteral("getComputedStyle(document.getElementById('l'))");
        QCOMPARE(Evaluate(*ui->HtPanel1, style + ".color").toString(),
                 QStringLiteral("rgb(211, 211, 211)"));
        QCOMPARE(Evaluate(*ui->HtPanel1, style + ".textDecorationLine").toString(),
                 QStringLiteral("none"));
        QCOMPARE(Evaluate(*ui->HtPanel1, style + ".borderBottom").toString(),
                 QStringLiteral("1px solid rgb(166, 92, 92)"));
        QCOMPARE(Evaluate(*ui->HtPanel1, "document.querySelector('td b').textContent").toString(),
                 QStringLiteral("Kompromittierte Felder:"));
        // "Alpha" has no picture of its own: the fallback logo is loaded from the disk.
        QTRY_COMPARE_WITH_TIMEOUT(
            Evaluate(*ui->HtPanel1, "document.querySelector('td img').naturalWidth").toInt(), 32,
            5000);
    }
    // A fresh window checked at once must paint its verdict, not stay on the
    // white reset page: a lost verdict reads as "nothing found". The answer
    // comes after a different delay each time, so that across the rows it
    // lands at every stage of the reset page's load.
    void firstVerdictIsPainted_data() { DelayedVerdicts::AddRows(); }
    void firstVerdictIsPainted() {
        QFETCH(bool, password);
        QFETCH(QString, typed);
        QFETCH(QColor, colour);
        RunningServer<httplib::Server> server;
        DelayedVerdicts::Route(server.Server());
        server.Start();
        ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(server.Port()));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        if (password)
            QTest::mouseClick(ui->rd2, Qt::LeftButton);
        ModalWatcher watcher;
        ui->edtToCheck->setFocus();
        TypeText(ui->edtToCheck, typed);
        QTest::keyClick(ui->edtToCheck, Qt::Key_Return);
        QVERIFY2(watcher.Texts().isEmpty(), qPrintable(watcher.Texts().join(QLatin1Char('|'))));

        // Near the top left of the result area, where every verdict has its band.
        const QPoint probe = ui->HtPanel1->mapTo(form.get(), QPoint(4, 4));
        QTRY_VERIFY_WITH_TIMEOUT(Near(form->grab().toImage().pixelColor(probe), colour, 8), 8000);
    }

    void checkThroughTheWindow_data() {
        QTest::addColumn<int>("mode"); // 0 e-mail, 1 plain password, 2 password digest
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("e-mail found")
            << 0 << "found@example.org"
            << "/api/v2/breachedaccount/found@example.org"
            << "Bitte warten... - Prüfe: found@example.org" << 200 << "</html>";
        QTest::newRow("e-mail not found")
            << 0 << "a+b c@example.org"
            << "/api/v2/breachedaccount/a%2Bb+c@example.org"
            << "Bitte warten... - Prüfe: a+b c@example.org" << 404 << "<br>";
        QTest::newRow("plain password") << 1 << "pä/ss"
                                        << "/api/v2/pwnedpassword/p%C3%A4%2Fss"
                                        << "Bitte warten... - Prüfe: *****" << 404 << "<br>";
        QTest::newRow("password digest")
            << 2 << "abc"
            << "/api/v2/pwnedpassword/a9993e364706816aba3e25717850c26c9cd0d89d"
            << "Bitte warten... - Prüfe: a9993e364706816aba3e25717850c26c9cd0d89d" << 200
            << "</div>";
    }
    void checkThroughTheWindow() {
        QFETCH(int, mode);
        QFETCH(QString, typed);
        QFETCH(QString, target);
        QFETCH(QString, waiting);
        QFETCH(int, status);
        QFETCH(QString, lastLine);
        auto server = NewServiceServer();
        UseService(server->Port());
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        if (mode > 0)
            QTest::mouseClick(ui->rd2, Qt::LeftButton);
        if (mode == 2)
            QTest::mouseClick(ui->lblHash, Qt::LeftButton, {}, QPoint(5, 8));

        QSignalSpy statusTexts(ui->StatusBarMain, &QStatusBar::messageChanged);
        ModalWatcher watcher;
        ui->edtToCheck->setFocus();
        TypeText(ui->edtToCheck, typed);
        QCOMPARE(ui->edtToCheck->text(), typed);
        QTest::keyClick(ui->edtToCheck, Qt::Key_Return);

        QCOMPARE(watcher.Texts(), QStringList());
        const auto seen = server->Seen();
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(seen[0].target), target);
        QCOMPARE(QString::fromStdString(seen[0].headers.find("User-Agent")->second),
                 QStringLiteral("Brenvik URI Client/1.0"));
        QStringList shown;
        for (const auto &signal : statusTexts)
            shown << signal.first().toString();
        QCOMPARE(shown, (QStringList{waiting, QStringLiteral("Status-Code = %1").arg(status)}));
        QCOMPARE(CheckingPassword, mode > 0);
        QCOMPARE(ui->HtPanel1->HTML().Lines().mid(0, TemplateLines.size()), TemplateLines);
        QVERIFY(!ui->HtPanel1->HTML().Lines().contains(StartPage));
        QCOMPARE(ui->HtPanel1->HTML().Lines().last(), lastLine);
        QVERIFY(ui->btnCheck->isEnabled());
        QVERIFY(ui->Panel6->isHidden());
        QVERIFY(ui->HtLabel1->isHidden());
        if (mode == 1)
            QVERIFY(!shown.join(QString()).contains(typed)); // the password is never shown
    }

    void failedCheckShowsItsMessage() {
        ScriptedServer closed([](int, const std::string &, const ScriptedServer &) {}, false);
        const int port = closed.Port();
        form->NetHTTPClient1->CaFile = certificates->caFile;
        ui->edtApiURL->setText(QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(port));
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        ModalWatcher watcher;
        ui->edtToCheck->setText(QStringLiteral("a@b.example"));
        ui->btnCheck->click();
        // The listener took the connection and closed it: the handshake broke off.
        QCOMPARE(watcher.Shown().size(), 1);
        const ModalWatcher::Seen &box = watcher.Shown().first();
        QCOMPARE(box.text, QStringLiteral("Fehler beim Abrufen des Serverzertifikats"));
        QCOMPARE(box.caption, ApplicationTitle(QCoreApplication::applicationFilePath()));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons, QStringList{"OK"});
        QCOMPARE(ui->StatusBarMain->currentMessage(), box.text);
        QCOMPARE(ui->HtPanel1->HTML().Lines(), TemplateLines);
        QVERIFY(ui->btnCheck->isEnabled());
        QVERIFY(ui->Panel6->isHidden());
    }

    // A hostile answer that never ends ends the check through the failure box
    // once it passes the limit, and the window is ready for the next check.
    void endlessAnswerEndsTheCheck() {
        std::atomic<bool> ended{false};
        ScriptedServer endless([&ended](int socket, const std::string &, const ScriptedServer &) {
            const timeval patience{10, 0}; // a client that stops reading frees this thread
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            bool open =
                ScriptedServer::Send(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n");
            const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            for (int sent = 0; open && sent < 64 * 1024; ++sent) // 4 GiB at most
                open = ScriptedServer::Send(socket, chunk);
            ended = true;
        });
        form->NetHTTPClient1->MaxBodySize = 1024 * 1024;
        ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(endless.Port()));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        ModalWatcher watcher;
        ui->edtToCheck->setText(QStringLiteral("a@b.example"));
        ui->btnCheck->click();
        const QString expected =
            QStringLiteral("Fehler beim Lesen der Daten: (63) Die Antwort ist größer als 1 MB");
        QCOMPARE(watcher.Texts(), QStringList{expected});
        QCOMPARE(ui->StatusBarMain->currentMessage(), expected);
        QCOMPARE(ui->HtPanel1->HTML().Lines(), TemplateLines);
        QVERIFY(ui->btnCheck->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(ended, 15000); // the window hung up
    }

    // After every check the input line has the focus again, its text selected,
    // whether an answer came, the request failed, or the help dialog followed
    // the failure; an arrow key then opens no check site.
    void focusReturnsToTheInputLine_data() {
        QTest::addColumn<QString>("outcome"); // "answer", "refused", "no certificate"
        QTest::addColumn<bool>("byEnter");
        QTest::addColumn<int>("modals");
        QTest::newRow("answer, button clicked") << "answer" << false << 0;
        QTest::newRow("answer, Enter pressed") << "answer" << true << 0;
        QTest::newRow("failure box") << "refused" << false << 1;
        QTest::newRow("failure box and help dialog") << "no certificate" << false << 2;
    }
    void focusReturnsToTheInputLine() {
        QFETCH(QString, outcome);
        QFETCH(bool, byEnter);
        QFETCH(int, modals);
        auto server = NewServiceServer();
        ScriptedServer closing([](int, const std::string &, const ScriptedServer &) {}, false);
        int refusedPort = 0;
        {
            ScriptedServer gone([](int, const std::string &, const ScriptedServer &) {});
            refusedPort = gone.Port(); // nothing listens there once it is gone
        }
        if (outcome == "answer") {
            UseService(server->Port());
        } else if (outcome == "refused") {
            ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(refusedPort));
        } else {
            UseService(closing.Port()); // the handshake breaks off before a certificate
            form->SetOperatingSystemName(QStringLiteral("Windows 7"));
        }
        UrlCatcher catcher;
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(FocusOwner(), ui->cmbOnline); // as the window opens

        ModalWatcher watcher;
        QTest::mouseClick(ui->edtToCheck, Qt::LeftButton);
        TypeText(ui->edtToCheck, QStringLiteral("first@example.org"));
        if (byEnter)
            QTest::keyClick(ui->edtToCheck, Qt::Key_Return);
        else
            QTest::mouseClick(ui->btnCheck, Qt::LeftButton);
        QVERIFY2(watcher.Shown().size() == modals,
                 qPrintable(watcher.Texts().join(QLatin1Char('|'))));
        QVERIFY(ui->btnCheck->isEnabled());
        QCOMPARE(form->focusWidget(), ui->edtToCheck);
        QCOMPARE(ui->edtToCheck->selectedText(), QStringLiteral("first@example.org"));
        // Without a window manager nothing activates the window again after a box.
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTRY_COMPARE(FocusOwner(), ui->edtToCheck);
        if (outcome == "answer") { // the rendered verdict has not taken the focus
            QCOMPARE(ui->HtPanel1->HTML().Lines().last(), QStringLiteral("<br>"));
            QTRY_COMPARE_WITH_TIMEOUT(
                Evaluate(*ui->HtPanel1, QStringLiteral("document.querySelector('h2') ? "
                                                       "document.querySelector('h2').textContent "
                                                       ": ''"))
                    .toString(),
                QStringLiteral("Keine Einträge in der Datenbank gefunden"), 15000);
            QCOMPARE(FocusOwner(), ui->edtToCheck);
        }

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        QCOMPARE(catcher.opened, QStringList());
        QCOMPARE(ui->cmbOnline->currentIndex(), 0);
        // The next value replaces the last one.
        TypeText(QApplication::focusWidget(), QStringLiteral("next@example.org"));
        QCOMPARE(ui->edtToCheck->text(), QStringLiteral("next@example.org"));
    }

    // The failure box of a check against a local service that does not run
    // says so in German, with libcurl's code.
    void failureBoxNamesTheLocalServiceInGerman() {
        int port = 0;
        {
            ScriptedServer gone([](int, const std::string &, const ScriptedServer &) {});
            port = gone.Port();
        }
        ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(port));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        ModalWatcher watcher;
        ui->rd2->click();
        ui->edtToCheck->setText(QStringLiteral("geheim"));
        ui->btnCheck->click();
        const QString expected =
            QStringLiteral("Fehler beim Senden der Daten: (7) Der lokale Prüfdienst "
                           "lekmora-service läuft nicht (keine Verbindung zu 127.0.0.1:%1)")
                .arg(port);
        QCOMPARE(watcher.Texts(), QStringList{expected});
        QCOMPARE(ui->StatusBarMain->currentMessage(), expected);
    }

    void applicationTitle() {
        QCOMPARE(ApplicationTitle(QStringLiteral("/opt/lekmora/BrenvikLekmora")),
                 QStringLiteral("Brenviklekmora"));
        QCOMPARE(ApplicationTitle(QStringLiteral("C:/Tools/BrenvikLekmora.exe")),
                 QStringLiteral("Brenviklekmora"));
        QCOMPARE(ApplicationTitle(QStringLiteral("/x/my.tool.v2")), QStringLiteral("my"));
    }

    void helpDialogOnlyOnWindows7_data() {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("dialog");
        QTest::newRow("Windows 7, no certificate")
            << "Windows 7"
            << "Fehler beim Abrufen des Serverzertifikats" << true;
        QTest::newRow("Windows 7, refused certificate")
            << "Windows 7"
            << "Serverzertifikat nicht akzeptiert" << false;
        QTest::newRow("Windows 7, other failure") << "Windows 7"
                                                  << "Fehler beim Senden der Daten: (7) x" << false;
        QTest::newRow("Server 2008 R2") << "Windows Server 2008 R2"
                                        << "Fehler beim Abrufen des Serverzertifikats" << false;
        QTest::newRow("Windows 10") << "Windows 10"
                                    << "Fehler beim Abrufen des Serverzertifikats" << false;
        QTest::newRow("this system")
            << OperatingSystemName() << "Fehler beim Abrufen des Serverzertifikats" << false;
    }
    void helpDialogOnlyOnWindows7() {
        QFETCH(QString, system);
        QFETCH(QString, message);
        QFETCH(bool, dialog);
        form->SetOperatingSystemName(system);
        form->show();
        ModalWatcher watcher;
        form->NetHTTPClient1RequestError(form->NetHTTPRequest1, message);
        QCOMPARE(watcher.Shown().size(), dialog ? 2 : 1);
        QCOMPARE(watcher.Shown().first().text, message);
        if (dialog) {
            QCOMPARE(watcher.Shown().last().kind, QStringLiteral("TForm2"));
            QCOMPARE(watcher.Shown().last().caption,
                     QStringLiteral("Update für Windows 7 erforderlich"));
            QVERIFY(form->Form2()->isHidden());
            // Failing again shows it again.
            form->NetHTTPClient1RequestError(form->NetHTTPRequest1, message);
            QCOMPARE(watcher.Shown().size(), 4);
        }
    }

    void helpDialogPage() {
        TForm2 &dialog = *form->Form2();
        auto &controls = dialog.Controls();
        QCOMPARE(dialog.size(), QSize(490, 378));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Update für Windows 7 erforderlich"));
        QCOMPARE(controls.Label1->font().pointSize(), 11);
        QCOMPARE(controls.HtPanel1->geometry(), QRect(26, 71, 439, 268));
        QCOMPARE(controls.btnClose->text(), QStringLiteral("Schließen"));
        form->show();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        const QString page = controls.HtPanel1->HTML().Text();
        QVERIFY(page.contains(QLatin1String("<html lang=\"de\">")));
        QCOMPARE(page.count(QLatin1String("<p>")), 5);
        QCOMPARE(page.count(QLatin1String("<a href=")), 3);
        const QString text = controls.HtPanel1->toPlainText();
        QVERIFY(text.contains(
            QStringLiteral("1. Zuerst alle verfügbaren Windows-Updates installieren.")));
        QVERIFY(text.contains(
            QStringLiteral("4. Windows 7 neu starten. Danach funktioniert Brenvik Lekmora.")));

        // A click on a link reports its target; the page stays.
        QSignalSpy clicked(controls.HtPanel1, &THtTextPanel::OnUrlClick);
        QTextCursor found = controls.HtPanel1->document()->find(QStringLiteral("kb3140245"));
        QVERIFY(!found.isNull());
        found.setPosition(found.selectionStart() + 2);
        const QPoint onLink = controls.HtPanel1->cursorRect(found).center();
        QTest::mouseClick(controls.HtPanel1->viewport(), Qt::RightButton, {}, onLink);
        QCOMPARE(clicked.count(), 0);
        QTest::mouseClick(controls.HtPanel1->viewport(), Qt::LeftButton, {}, onLink);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(
            clicked.first().first().toString(),
            QStringLiteral("https://www.catalog.update.microsoft.com/Search.aspx?q=kb3140245"));
        QVERIFY(controls.HtPanel1->toPlainText() == text);

        // Centred over the main window, above it.
        QVERIFY(qAbs(dialog.frameGeometry().center().x() - form->frameGeometry().center().x()) <
                20);
        QTest::mouseClick(controls.btnClose, Qt::LeftButton);
        QVERIFY(dialog.isHidden());
    }

    void windowStaysAliveAndClosesDuringACheck() {
        ScriptedServer stalling([](int, const std::string &, const ScriptedServer &self) {
            for (int waited = 0; !self.Stopping() && waited < 20000; waited += 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        ui->edtApiURL->setText(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(stalling.Port()));
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        ModalWatcher watcher;
        int firstFrame = -1, laterFrame = -1;
        bool busyShown = false;
        QTimer::singleShot(400, this, [&] {
            busyShown =
                ui->Panel6->isVisible() && ui->HtLabel1->isVisible() && !ui->btnCheck->isEnabled();
            firstFrame = ui->HtLabel1->Movie()->currentFrameNumber();
        });
        QTimer::singleShot(900, this, [&] {
            laterFrame = ui->HtLabel1->Movie()->currentFrameNumber();
            form->close();
        });
        ui->edtToCheck->setText(QStringLiteral("a@b.example"));
        QElapsedTimer clock;
        clock.start();
        ui->btnCheck->click();
        QVERIFY2(clock.elapsed() < 5000, "closing did not end the check");
        QVERIFY(busyShown);
        QVERIFY2(firstFrame != laterFrame, "the busy picture did not turn");
        QVERIFY(!form->isVisible());
        QCOMPARE(watcher.Texts(), QStringList());
        QVERIFY(ui->btnCheck->isEnabled());
    }
    void checkSiteList() {
        UrlCatcher catcher;
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QComboBox *list = ui->cmbOnline;
        QCOMPARE(list->count(), 6);
        for (int i = 1; i < 6; ++i) {
            QVERIFY(list->itemText(i).startsWith(QLatin1String("https://")));
            if (i > 1)
                QVERIFY(list->itemText(i - 1).compare(list->itemText(i), Qt::CaseInsensitive) < 0);
        }
        // Five real sites, none a placeholder; the breach service's own page among them.
        QSet<QString> hosts;
        for (int i = 1; i < 6; ++i) {
            const QString host = QUrl(list->itemText(i)).host();
            QVERIFY2(!host.endsWith(QLatin1String(".example")), qPrintable(host));
            hosts.insert(host);
        }
        QCOMPARE(hosts.size(), 5);
        QVERIFY(list->findText(QStringLiteral("https://haveibeenpwned.com/")) > 0);
        QVERIFY(list->findText(QStringLiteral("https://sec.hpi.de/ilc/search?lang=de")) > 0);

        // The keyboard moves the selection: each entry but the first opens at once.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(catcher.opened, QStringList{list->itemText(1)});
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(catcher.opened.size(), 2);
        QCOMPARE(list->currentText(), list->itemText(2));
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Up); // back on the placeholder: nothing
        QCOMPARE(catcher.opened.size(), 3);

        // Typed text opens nothing.
        list->lineEdit()->selectAll();
        QTest::keyClicks(list->lineEdit(), "https://typed.example/");
        QCOMPARE(catcher.opened.size(), 3);
    }

    void checkSiteEntriesOpenOnlyAsWebAddresses() {
        UrlCatcher catcher;
        QComboBox *list = ui->cmbOnline;
        for (const char *entry :
             {"file:///bin/sh", "/usr/bin/xterm", "mailto:a@b.example", "HTTPS://Upper.example/"})
            InsertSorted(list, QString::fromLatin1(entry));
        for (int i = 1; i < list->count(); ++i)
            list->setCurrentIndex(i);
        QStringList expected;
        for (int i = 1; i < list->count(); ++i) {
            if (list->itemText(i).startsWith(QLatin1String("http"), Qt::CaseInsensitive))
                expected << QUrl(list->itemText(i)).toString();
        }
        QCOMPARE(catcher.opened, expected);
        QVERIFY(!catcher.opened.join(' ').contains(QLatin1String("/bin/")));
    }

    void resultPageLinks_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://a.example/x" << true;
        QTest::newRow("capital scheme") << "HTTP://A.example/" << true;
        QTest::newRow("relative") << "info.html" << false;
        QTest::newRow("mail") << "mailto:a@b.example" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("no href") << "" << false;
    }
    void resultPageLinks() {
        QFETCH(QString, target);
        QFETCH(bool, opened);
        UrlCatcher catcher;
        form->HtPanel1UrlClick(target);
        form->Form2()->HtPanel1UrlClick(target);
        QCOMPARE(catcher.opened.size(), opened ? 2 : 0);
    }

    void linkClickInTheResultPageOpensTheBrowser() {
        UrlCatcher catcher;
        QSignalSpy loaded(ui->HtPanel1, &THtPanel::PageLoaded);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->ResetPageToTemplate();
        ui->HtPanel1->HTML().Add(
            QStringLiteral("<p><a id=l href=\"https://alpha.example/notice\">Notice</a></p>"));
        QTRY_VERIFY_WITH_TIMEOUT(
            Evaluate(*ui->HtPanel1, QStringLiteral("document.getElementById('l') !== null"))
                .toBool(),
            15000);
        QTest::mouseClick(InputWidget(*ui->HtPanel1), Qt::LeftButton, {},
                          CentreOf(*ui->HtPanel1, QStringLiteral("l")));
        QTRY_COMPARE(catcher.opened, QStringList{"https://alpha.example/notice"});
    }

    void firstRunWritesTheSettingsFile() {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("bnvk.xml"));
        auto first = std::make_unique<TForm1>(file);
        first->show();
        QVERIFY(QTest::qWaitForWindowExposed(first.get()));
        QVERIFY(first->close());
        first.reset();

        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(written.readAll());
        // Placement numbers depend on the screen: masked with "#".
        static const QRegularExpression suffix(QStringLiteral("_\\d+x\\d+_"));
        static const QRegularExpression numbers(QStringLiteral(
            "(<(?:ShowCmd|Flags|PixelsPerInch|MinMaxPos|NormPos)[^>]*>)[-0-9,]+(<)"));
        text.replace(suffix, QStringLiteral("_#x#_"));
        text.replace(numbers, QStringLiteral("\\1#\\2"));
        QFile golden(QFINDTESTDATA("data/bnvk-first-run.xml"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        const QString expected = QString::fromUtf8(golden.readAll());
        QCOMPARE(text, expected);
    }

    void storedAddressIsUsedByTheNextCheck() {
        auto server = NewServiceServer();
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("bnvk.xml"));
        {
            TJvAppXMLFileStorage storage(file);
            storage.WriteString(QStringLiteral("Form1\\edtApiURL_Text"),
                                QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(server->Port()));
            storage.WriteString(QStringLiteral("Form1\\cmbOnline_Items\\Item0"),
                                QStringLiteral("https://z.example/"));
            storage.WriteString(QStringLiteral("Form1\\cmbOnline_Items\\Item1"),
                                QStringLiteral("Bitte auswählen..."));
            storage.WriteString(QStringLiteral("Form1\\cmbOnline_Items\\Count"),
                                QStringLiteral("2"));
        }
        cleanup();
        form = std::make_unique<TForm1>(file);
        ui = &form->Controls();
        form->NetHTTPClient1->CaFile = certificates->caFile;
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(ui->cmbOnline->count(), 2);
        QCOMPARE(ui->cmbOnline->itemText(0), QStringLiteral("Bitte auswählen..."));
        QCOMPARE(ui->cmbOnline->currentIndex(), -1);
        ModalWatcher watcher;
        ui->edtToCheck->setText(QStringLiteral("found@example.org"));
        ui->btnCheck->click();
        QCOMPARE(watcher.Texts(), QStringList());
        QCOMPARE(server->Requests(), 1);
        QCOMPARE(ui->StatusBarMain->currentMessage(), QStringLiteral("Status-Code = 200"));
    }
};

LEKMORA_APP_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
