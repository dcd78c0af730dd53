#include "Unit2.h"

#include "Shell.h"
#include "ui_Unit2.h"

QString HelpPageText() {
    const QString catalog =
        QStringLiteral("https://www.catalog.update.microsoft.com/Search.aspx?q=kb3140245");
    const QString easyFix =
        QStringLiteral("https://download.microsoft.com/download/0/6/5/"
                       "0658B1A7-6D2E-474F-BC2C-D69E5B9E9A68/MicrosoftEasyFix51044.msi");
    const QString article =
        QStringLiteral("https://support.microsoft.com/en-us/help/3140245/"
                       "update-to-enable-tls-1-1-and-tls-1-2-as-default-secure-protocols-in-wi");
    const QStringList lines = {
        QStringLiteral("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\""),
        QStringLiteral("\"http://www.w3.org/TR/html4/strict.dtd\">"),
        QStringLiteral("<html lang=\"de\">"),
        QStringLiteral("<head>"),
        QStringLiteral("<style>"),
        QStringLiteral("body {font-size: 14px; padding: 5px 5px}"),
        QStringLiteral("a {transition: color 0.3s}"),
        QStringLiteral("a:hover {color: lime}"),
        QStringLiteral("</style>"),
        QStringLiteral("</head>"),
        QStringLiteral("<body>"),
        QStringLiteral("<p>1. Zuerst alle verfügbaren Windows-Updates installieren.</p>"),
        QStringLiteral(
            "<p>2. Das Update <a href=\"%1\">kb3140245</a> herunterladen und installieren.</p>")
            .arg(catalog),
        QStringLiteral(
            "<p>3. Das Update alleine reicht noch nicht. TLS 1.2 muss noch als Standard definiert "
            "werden. Dafür den <a href=\"%1\">Easy fix</a> herunterladen und starten.</p>")
            .arg(easyFix),
        QStringLiteral("<p>4. Windows 7 neu starten. Danach funktioniert Brenvik Lekmora.</p>"),
        QStringLiteral(
            "<p>Weitere Infos und Download-Links gibt es unter <a href=\"%1\">%1</a></p>")
            .arg(article),
        QStringLiteral("</body>"),
        QStringLiteral("</html>"),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

TForm2::TForm2(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    setWindowModality(Qt::ApplicationModal);
    connect(ui->btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(ui->btnClose); });
    connect(ui->HtPanel1, &THtTextPanel::OnUrlClick, this, &TForm2::HtPanel1UrlClick);
}

void TForm2::showEvent(QShowEvent *event) {
    // The page is made when the dialog first opens, not at start-up, where
    // the dialog is rarely needed.
    if (ui->HtPanel1->HTML().Count() == 0)
        ui->HtPanel1->HTML().SetText(HelpPageText());
    if (FOwner)
        move(FOwner->frameGeometry().center() - QPoint(width() / 2, height() / 2));
    QDialog::showEvent(event);
}

TForm2::~TForm2() = default;

void TForm2::btnCloseClick(QObject *) {
    close();
}

void TForm2::HtPanel1UrlClick(const QString &target) {
    OpenLinkTarget(target);
}
