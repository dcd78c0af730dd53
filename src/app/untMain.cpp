#include "untMain.h"

#include "Accessibility.h"
#include "Shell.h"
#include "Unit2.h"
#include "check/CheckRequest.h"
#include "check/VerdictPages.h"
#include "http/HttpClient.h"
#include "platform/OperatingSystem.h"
#include "platform/TextEncoding.h"
#include "settings/AppFolders.h"
#include "settings/TJvAppXMLFileStorage.h"
#include "settings/TJvFormStorage.h"
#include "ui_untMain.h"
#include "json/JSONDoc.h"
#include "json/JSONTreeView.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <utility>

QString AppDir;
bool CheckingPassword = false;

QString ExecutableFolder(const QString &executablePath) {
    QString folder = QFileInfo(executablePath).absolutePath();
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

QString StartPageLine() {
    return QStringLiteral(
        "<div class=\"startpage\"><p>Über 700 Millionen gestohlene Log-in-Daten kursieren im "
        "Internet. Ob Ihr Log-in dabei ist, prüfen Sie mit diesem Tool. Sie können herausfinden, "
        "ob Ihre E-Mail-Adresse oder ein von Ihnen genutztes Passwort in den gestohlenen "
        "Datensätzen enthalten ist.</p></div>");
}

TForm1::TForm1(const QString &settingsFile, QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::TForm1>()) {
    // The settings file is read while the window is built; it is restored
    // when the window first shows.
    if (!settingsFile.isEmpty())
        JvAppXMLFileStorage1 = std::make_unique<TJvAppXMLFileStorage>(settingsFile);
    ui->setupUi(this);
    setObjectName(QStringLiteral("Form1"));
    JvFormStorage1 = std::make_unique<TJvFormStorage>(this, JvAppXMLFileStorage1.get());
    JvFormStorage1->StoredProps = {QStringLiteral("cmbOnline.Items"),
                                   QStringLiteral("edtApiURL.Text")};
    // The busy indicator lies over the result page.
    ui->Panel6->raise();
    // Under the bands, so that not even its one pixel can show.
    FAnnouncer = new TAnnouncer(this);
    FAnnouncer->lower();

    connect(ui->rd1, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            rd1Click(ui->rd1);
    });
    connect(ui->rd2, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            rd2Click(ui->rd2);
    });
    connect(ui->lblHash, &TClickLabel::Click, this, [this] { lblHashClick(ui->lblHash); });
    connect(ui->btnCheck, &QPushButton::clicked, this, [this] { btnCheckClick(ui->btnCheck); });
    connect(ui->HtPanel1, &THtPanel::OnUrlClick, this, &TForm1::HtPanel1UrlClick);
    connect(ui->cmbOnline, &QComboBox::currentIndexChanged, this,
            [this] { cmbOnlineChange(ui->cmbOnline); });

    NetHTTPClient1 = new THttpClient(this);
    NetHTTPClient1->ConnectionTimeout = 60000;
    NetHTTPClient1->ResponseTimeout = 60000;
    NetHTTPClient1->AllowCookies = true;
    NetHTTPClient1->HandleRedirects = true;
    NetHTTPClient1->UserAgent = QStringLiteral("Brenvik URI Client/1.0");
    NetHTTPClient1->OnRequestError = [this](QObject *Sender, const QString &AError) {
        NetHTTPClient1RequestError(Sender, AError);
    };
    NetHTTPRequest1 = new THttpRequest(NetHTTPClient1, this);
    JSONDocMain = new TJSONDocument(this);
    JSONTreeViewMain = new TJSONTreeView(ui->Panel3);
    JSONTreeViewMain->hide();
    JSONTreeViewMain->SetVisibleChildrenCounts(true);
    JSONTreeViewMain->SetVisibleByteSizes(false);
    JSONTreeViewMain->SetJSONDocument(JSONDocMain);
    FOperatingSystemName = OperatingSystemName();

    FormCreate();
    ui->cmbOnline->setFocus();
}

TForm1::~TForm1() {
    if (!JvFormStorage1->Saved())
        JvFormStorage1->SaveFormPlacement();
    JvFormStorage1.reset();
    JvAppXMLFileStorage1.reset(); // writes the file
}

void TForm1::SetForm2(std::unique_ptr<TForm2> form2) {
    FForm2 = std::move(form2);
    FForm2->SetOwnerWindow(this);
}

void TForm1::FormCreate() {
    AppDir = ExecutableFolder(QCoreApplication::applicationFilePath());
    ShowStartPage();
}

void TForm1::ShowStartPage() {
    TStringList &page = ui->HtPanel1->HTML();
    // One render for the finished page instead of one per step.
    page.BeginUpdate();
    page.SetText(ui->MemoTemplate->toPlainText());
    page.SetText(page.Text() + StartPageLine());
    page.EndUpdate();
}

void TForm1::ShowJsonFile(int Status, const QString &s) {
    TStringList &page = ui->HtPanel1->HTML();
    if (!CheckingPassword && Status == 200) {
        const TUpdateBracket bracket(page);
        ParseBreaches(s);
        return;
    }
    AppendVerdictBlock(page, Status, CheckingPassword);
}

void TForm1::ParseBreaches(const QString &s) {
    ShowBreaches(ParseBreachList(s));
}

void TForm1::ShowBreaches(const TPwnedList &list) {
    // The logos lie beside a portable copy, or in the installed data folder.
    AppendBreachTable(ui->HtPanel1->HTML(), list,
                      {AppFoldersFor(AppDir).DataDir, ActiveAnsiCodePage()});
}

void TForm1::ResetPageToTemplate() {
    TStringList &page = ui->HtPanel1->HTML();
    // One render of the bare template, not one of an empty page before it.
    const TUpdateBracket bracket(page);
    page.Clear();
    page.SetText(ui->MemoTemplate->toPlainText());
}

void TForm1::ShowBusyIndicator(bool visible) {
    ui->HtLabel1->setVisible(visible);
    ui->Panel6->setVisible(visible);
}

void TForm1::ReturnFocusToInput() {
    // The disabled button hands the focus on to the check-site list, where an
    // arrow key would open a site at once. The next value is typed over the
    // last one.
    ui->edtToCheck->setFocus(Qt::OtherFocusReason);
    ui->edtToCheck->selectAll();
}

void TForm1::btnCheckClick(QObject *) {
    CheckingPassword = false;
    const QString input = ui->edtToCheck->text();
    if (input.isEmpty()) {
        QMessageBox box(
            QMessageBox::Critical, QStringLiteral("Fehler"),
            QStringLiteral(
                "Bitte geben Sie eine E-Mail-Adresse oder ein Passwort zur Prüfung ein."),
            QMessageBox::Ok, this);
        NameMessageBoxIcon(box);
        box.exec();
        ReturnFocusToInput();
        return;
    }
    ui->btnCheck->setEnabled(false);
    ShowBusyIndicator(true);
    FAnnouncer->Withdraw();
    ResetPageToTemplate();
    NetHTTPRequest1->OnRequestCompleted = [this](QObject *Sender, const THttpResponse &AResponse) {
        RequestCompleted(Sender, AResponse);
    };

    // However the request ends, the window is idle afterwards, ready for the
    // next input (also after the failure box and the help dialog).
    struct IdleAgain {
        TForm1 *form;
        ~IdleAgain() {
            form->ui->btnCheck->setEnabled(true);
            form->ShowBusyIndicator(false);
            form->ReturnFocusToInput();
            // After the focus is back, so that the reader's news of the
            // focus does not cut the verdict short.
            form->FAnnouncer->Announce(std::exchange(form->FVerdictText, QString()));
        }
    } guard{this};

    const TCheckRequest request = BuildCheckRequest(
        input, ui->rd1->isChecked(), ui->chkUseHash->isChecked(), ui->edtApiURL->text());
    CheckingPassword = request.CheckingPassword;
    ui->StatusBarMain->showMessage(WaitingText(request.ShownValue));
    NetHTTPRequest1->Get(request.Url);
}

void TForm1::RequestCompleted(QObject *, const THttpResponse &AResponse) {
    ui->StatusBarMain->showMessage(StatusCodeText(AResponse.GetStatusCode()));
    ui->btnCheck->setEnabled(true);
    ShowBusyIndicator(false);
    const int templateLines = ui->HtPanel1->HTML().Count();
    ShowJsonFile(AResponse.GetStatusCode(), AResponse.ContentAsString());
    FVerdictText = VerdictText(templateLines);
}

QString TForm1::VerdictText(int firstVerdictLine) const {
    // A code without a verdict block leaves the page empty; the status bar
    // then holds the only news.
    const QString text = FirstTextLine(ui->HtPanel1->HTML().Lines().mid(firstVerdictLine));
    return text.isEmpty() ? ui->StatusBarMain->currentMessage() : text;
}

void TForm1::NetHTTPClient1RequestError(QObject *, const QString &AError) {
    // The status bar must not go on saying that a check is running.
    ui->StatusBarMain->showMessage(AError);
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(QCoreApplication::applicationFilePath()),
                    AError, QMessageBox::Ok, this);
    NameMessageBoxIcon(box);
    box.exec();
    if (AError.contains(QLatin1String("Serverzertifikats")) &&
        FOperatingSystemName.contains(QLatin1String("Windows 7")) && FForm2)
        FForm2->exec();
}

void TForm1::HtPanel1UrlClick(const QString &target) {
    OpenLinkTarget(target);
}

void TForm1::closeEvent(QCloseEvent *event) {
    // A check still running ends now; its answer is not waited for.
    NetHTTPRequest1->Cancel();
    QWidget::closeEvent(event);
    if (event->isAccepted())
        JvFormStorage1->SaveFormPlacement();
}

void TForm1::showEvent(QShowEvent *event) {
    if (!JvFormStorage1->Restored())
        JvFormStorage1->RestoreFormPlacement();
    QWidget::showEvent(event);
}

void TForm1::cmbOnlineChange(QObject *) {
    // The first entry (the placeholder) and typed text open nothing; an entry
    // opens only as a web address, never as a local program or file.
    const int index = ui->cmbOnline->currentIndex();
    if (index <= 0)
        return;
    OpenLinkTarget(ui->cmbOnline->itemText(index));
}

void TForm1::rd1Click(QObject *) {
    ui->chkUseHash->setEnabled(false);
    ui->lblHash->setEnabled(false);
}

void TForm1::rd2Click(QObject *) {
    ui->chkUseHash->setEnabled(true);
    ui->lblHash->setEnabled(true);
}

void TForm1::lblHashClick(QObject *) {
    ui->chkUseHash->setChecked(!ui->chkUseHash->isChecked());
}

void TForm1::keyPressEvent(QKeyEvent *event) {
    // Enter that no focused control takes clicks the default button.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (enter && plain && ui->btnCheck->isEnabled()) {
        ui->btnCheck->click();
        return;
    }
    QWidget::keyPressEvent(event);
}
