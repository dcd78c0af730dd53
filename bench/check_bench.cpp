// One check through the main window against a local TLS server: the time from
// btnCheckClick to the verdict lines for a one-breach answer, against a bare
// libcurl GET of the same address in the same process (median of 31 each,
// timed in turns). The server ends every connection with its answer, so each
// request of either side sets up its own TLS connection, as a check does.
//
// Prints one line: "check_ms=<ms> curl_ms=<ms> ratio=<x>".

#include "HttpClient.h"
#include "LocalOnly.h"
#include "Median.h"
#include "RunningServer.h"
#include "Startup.h"
#include "TestCertificates.h"
#include "ui_untMain.h"
#include "untMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <curl/curl.h>
#include <vector>

namespace {

size_t Collect(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

} // namespace

int main(int argc, char *argv[]) {
    TalkDirectly();
    PrepareHtmlViews();
    QApplication application(argc, argv);

    TestCertificates certificates;
    TlsServer server(certificates.server.get(), certificates.serverKey.get());
    server.Server().Get(
        "/api/v2/breachedaccount/found@example.org",
        [](const httplib::Request &, httplib::Response &response) {
            response.set_content(
                "[{\"Name\":\"Adobe\",\"LogoType\":\"png\",\"Description\":\"In October 2013, 153 "
                "million Adobe accounts were breached.\",\"DataClasses\":[\"Email addresses\","
                "\"Passwords\"]}]",
                "application/json; charset=utf-8");
        });
    server.Start();
    const QString base = QStringLiteral("https://127.0.0.1:%1/api/v2/").arg(server.Port());
    const QByteArray address =
        (base + QStringLiteral("breachedaccount/found@example.org")).toUtf8();
    const QByteArray caFile = certificates.caFile.toLocal8Bit();

    TForm1 form;
    form.NetHTTPClient1->CaFile = certificates.caFile;
    form.Controls().edtApiURL->setText(base);
    form.Controls().edtToCheck->setText(QStringLiteral("found@example.org"));

    std::string body;
    const auto bareGet = [&] {
        CURL *curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, address.constData());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode result = curl_easy_perform(curl);
        return result == CURLE_OK && !body.empty();
    };

    std::vector<double> checks, gets;
    for (int run = 0; run < 32; ++run) {
        QElapsedTimer clock;
        clock.start();
        form.btnCheckClick(nullptr);
        const double checkMs = clock.nsecsElapsed() / 1e6;
        if (form.Controls().HtPanel1->HTML().Lines().last() != QLatin1String("</html>"))
            return 1;

        body.clear();
        clock.restart();
        if (!bareGet())
            return 1;
        const double getMs = clock.nsecsElapsed() / 1e6;
        if (run > 0) { // the first of each loads what it needs
            checks.push_back(checkMs);
            gets.push_back(getMs);
        }
    }
    const double checkMs = Median(checks), getMs = Median(gets);
    std::printf("check_ms=%.2f curl_ms=%.2f ratio=%.2f\n", checkMs, getMs, checkMs / getMs);
    return 0;
}
