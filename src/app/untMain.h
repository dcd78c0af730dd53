#pragma once

#include "check/uCustomTypes.h"

#include <QString>
#include <QWidget>
#include <memory>

namespace Ui {
class TForm1;
}
class TAnnouncer;
class TForm2;
class THttpClient;
class THttpRequest;
class THttpResponse;
class TJvAppXMLFileStorage;
class TJSONDocument;
class TJSONTreeView;
class TJvFormStorage;

// The folder of the executable, ending in exactly one "/". Set when the main
// window is created.
extern QString AppDir;
// The mode of the check started last: false for an e-mail address, true for a
// password in either form.
extern bool CheckingPassword;

// The folder part of an executable's full path with exactly one trailing "/";
// a file at the root of the file system gives the root itself.
QString ExecutableFolder(const QString &executablePath);

// The start-page block shown under the page template until the first check.
QString StartPageLine();

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // settingsFile: the settings file read at start and written at the end;
    // none when empty.
    explicit TForm1(const QString &settingsFile = QString(), QWidget *parent = nullptr);
    ~TForm1() override;

    // The help dialog, created hidden at start-up; the main window owns it.
    void SetForm2(std::unique_ptr<TForm2> form2);
    TForm2 *Form2() const { return FForm2.get(); }

    Ui::TForm1 &Controls() { return *ui; }
    // The alert that carries each verdict's first line to a screen reader.
    TAnnouncer *Announcer() const { return FAnnouncer; }

    // Appends the verdict for an answer with this status code and body text.
    // EInvalidCast from a malformed breach list passes on to the caller.
    void ShowJsonFile(int Status, const QString &s);

    // The completion event of NetHTTPRequest1: status code, idle state, verdict.
    void RequestCompleted(QObject *Sender, const THttpResponse &AResponse);

    // The result page shows the bare template.
    void ResetPageToTemplate();
    void ShowBusyIndicator(bool visible);

    THttpClient *NetHTTPClient1 = nullptr;
    THttpRequest *NetHTTPRequest1 = nullptr;
    // The settings store, bound to the window (see the constructor).
    std::unique_ptr<TJvAppXMLFileStorage> JvAppXMLFileStorage1;
    std::unique_ptr<TJvFormStorage> JvFormStorage1;
    // A JSON document and a tree view bound to it; both invisible, no part of a check.
    TJSONDocument *JSONDocMain = nullptr;
    TJSONTreeView *JSONTreeViewMain = nullptr;

    // The name the help dialog looks for ("Windows 7"); tests set others.
    void SetOperatingSystemName(const QString &name) { FOperatingSystemName = name; }

public slots:
    void btnCheckClick(QObject *Sender);
    void rd1Click(QObject *Sender);
    void rd2Click(QObject *Sender);
    void lblHashClick(QObject *Sender);
    void cmbOnlineChange(QObject *Sender);
    void HtPanel1UrlClick(const QString &target);
    void NetHTTPClient1RequestError(QObject *Sender, const QString &AError);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate();
    void ParseBreaches(const QString &s);
    void ShowBreaches(const TPwnedList &list);
    void ShowStartPage();
    // The first text of the page from this line on: what a reader announces.
    QString VerdictText(int firstVerdictLine) const;
    // The input line takes the keyboard focus, its text selected.
    void ReturnFocusToInput();

    std::unique_ptr<Ui::TForm1> ui;
    std::unique_ptr<TForm2> FForm2;
    QString FOperatingSystemName;
    TAnnouncer *FAnnouncer = nullptr; // a child of the window
    QString FVerdictText;             // announced once the window is idle again
};
