/*
 * Checks how the answer to an e-mail or password lookup is turned into the lines of an HTML page,
 * and the steps before it. The constants and small builders at the top spell out the expected page
 * line by line, so a changed word or a changed line split in the page code makes a comparison
 * fail. The tests follow the path of a lookup: escaping and hashing the input, building the
 * request, choosing a verdict from the status code, reading the breach list and writing its table.
 * Functions ending in _data supply the rows for the test of the same name, and a row must list its
 * values in the order of the columns. Tests build their own page objects, so they do not depend on
 * one another.
 */
#include "Breaches.h"
#include "CheckRequest.h"
#include "Exceptions.h"
#include "JsonParser.h"
#include "PasswordDigest.h"
#include "TStringList.h"
#include "VerdictPages.h"
#include "uCustomTypes.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The adjacent literals join into a single string, which counts as one page line. Both "not found"
// blocks contain it.
const QString Advice = QStringLiteral(
    "<p><b>Bitte beachten Sie trotzdem die Regeln für sichere Passwörter.<br>Verwenden Sie bei "
    "jedem "
    "Online-Dienst ein anderes Passwort und ändern Sie die Passwörter regelmäßig.</b></p>");

// Seven page lines, with the title inside the inner div and the sentence after it. The last line
// closes the outer div.
QStringList Banner(const QString &title, const QString &sentence) {
    return {"<div class=\"banner\">",
            "<div class=\"pwnTitle\">",
            title,
            "</div>",
            sentence,
            "<br>",
            "</div>"};
}

const QStringList PasswordFound =
    Banner("<h2>Das Passwort ist in einer der Datenbanken enthalten</h2>",
           "<p>Bitte verwenden Sie dieses Passwort nicht mehr.</p>");
// Uses Advice, so it has to stay below it: constants in one source file are initialised in the
// order of their definition. The number of entries matters as well, because
// breachPageIsBuiltInOneUpdate derives a signal count from it.
const QStringList PasswordNotFound = {
    "<div class=\"noPwnage\">",
    "<div class=\"pwnTitle\">",
    "<h2>Keine Einträge für das Passwort in einer der Datenbanken gefunden</h2>",
    "</div>",
    Advice,
    "<br>"};
const QStringList EmailNotFound = {
    "<div class=\"noPwnage\">",
    "<div class=\"pwnTitle\">",
    "<h2>Keine Einträge in der Datenbank gefunden</h2>",
    "</div>",
    "<p><b>Ihre E-Mail-Adresse ist in keiner der bekannten Datenbanken enthalten. </b></p>",
    Advice,
    "<br>"};
const QStringList InvalidRequest =
    Banner("<h2>Ungültige Anfrage</h2>", "<p>Es wurde ein ungültiges Format verwendet.</p>");
const QStringList NotAllowed =
    Banner("<h2>Nicht erlaubt</h2>", "<p>Diese Anfrage ist nicht gültig.</p>");
const QStringList TooManyRequests =
    Banner("<h2>Zu viele Anfagen</h2>",
           "<p>Bitte warten Sie ein paar Minuten und führen Sie die Prüfung erneut durch.</p>");

const QStringList TableHead = {
    "<br>", "<div class=\"pwnedRow\">",
    "<table id=\"tab\"><thead><tr "
    "id=\"head\"><th>Logo</th><th>Titel</th><th>Beschreibung</th></tr></thead>",
    "<tbody>"};
// The first closing div ends "pwnedRow" from TableHead, the second ends "banner" from CountLines.
// The breach page is therefore put together as CountLines, TableHead, rows, TableTail, and this
// tail also closes body and html.
const QStringList TableTail = {"</tbody>", "</table>", "</div>", "</div>", "</body>", "</html>"};

// Only a count of exactly 1 takes the singular sentence. Zero falls into the plural branch and
// gives "in 0 Datensätzen".
QStringList CountLines(int count) {
    const QString line =
        count == 1
            ? QStringLiteral(
                  "<p>Ihre E-Mail-Adresse wurde in einem Datensatz gefunden. Die Daten haben "
                  "Hacker von den Websites .</p>")
            : QStringLiteral(
                  "<p>Ihre E-Mail-Adresse wurde in %1 Datensätzen gefunden. Die Daten haben "
                  "Hacker von den Websites gestohlen.</p>")
                  .arg(count);
    return {"<div class=\"banner\">", "<p>Jemand hat Ihre Daten gestohlen!</p>", line};
}

// The page for a lookup that succeeded but gave no records: the count line says 0 and the table
// has a head but no rows.
QStringList EmptyBreachPage() {
    return CountLines(0) + TableHead + TableTail;
}

// Label put after the description of a parsed record, even if the record names no data classes.
const QString Fields = QStringLiteral("<br><b>Kompromittierte Felder:</b> ");

// Sets the three values that the table tests vary; the description may be left out.
TPwned Record(const QString &title, const QString &symbol, const QString &description = {}) {
    TPwned record;
    record.SetTitle(title);
    record.SetSymbol(symbol);
    record.SetDescription(description);
    return record;
}

} // namespace

// Qt Test runs the private slots as tests and calls a matching _data slot first. A slot without
// such a partner runs once.
class TestCheck : public QObject {
    Q_OBJECT

private slots:
    // The rows cover both modes and the status codes that lead to a text of their own, followed by
    // codes that lead to none.
    void verdictLines_data() {
        QTest::addColumn<bool>("password");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("e-mail 200, empty array") << false << 200 << "[]" << EmptyBreachPage();
        // In e-mail mode a body that is empty or cannot be parsed counts as a list without
        // records, so the page shows zero hits and no exception is raised.
        QTest::newRow("e-mail 200, empty body") << false << 200 << "" << EmptyBreachPage();
        QTest::newRow("e-mail 200, not JSON")
            << false << 200 << "<html>Fehler</html>" << EmptyBreachPage();
        // The array in front is valid, yet the text after it makes the whole body unreadable. The
        // expected count is therefore 0 and not 1.
        QTest::newRow("e-mail 200, trailing text")
            << false << 200 << "[{\"Name\":\"A\"}] x" << EmptyBreachPage();
        QTest::newRow("e-mail 404") << false << 404 << "" << EmailNotFound;
        QTest::newRow("password 200, empty body") << true << 200 << "" << PasswordFound;
        // For a password the status alone decides. An object body such as this one would raise an
        // exception in e-mail mode, as rejectedBreachListRaisesAndClosesTheBracket shows.
        QTest::newRow("password 200, object body") << true << 200 << "{\"a\":1}" << PasswordFound;
        QTest::newRow("password 404") << true << 404 << "not json" << PasswordNotFound;
        // These verdicts are the same in both modes, so the loop makes 2 x (3 + 6) = 18 rows. The
        // mode is part of the row name to keep the names distinct.
        for (const bool password : {false, true}) {
            const char *mode = password ? "password" : "e-mail";
            QTest::addRow("%s 400", mode) << password << 400 << "{}" << InvalidRequest;
            QTest::addRow("%s 403", mode) << password << 403 << "" << NotAllowed;
            QTest::addRow("%s 429", mode) << password << 429 << "[]" << TooManyRequests;
            // Other codes add no line to the page. That includes 201, since a success code other
            // than 200 is not taken as a result.
            for (const int other : {0, 201, 301, 401, 500, 503})
                QTest::addRow("%s %d", mode, other) << password << other << "[]" << QStringList();
        }
    }
    void verdictLines() {
        QFETCH(bool, password);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QStringList, lines);
        TStringList page;
        // The text ends in a line break but makes two lines, not three. The comparison below
        // expects the verdict directly after " <body>", with the existing lines and their
        // indentation unchanged.
        page.SetText(QStringLiteral("<html>\n <body>\n"));
        AppendVerdict(page, status, body, password,
                      {QStringLiteral("/nowhere/"), QStringLiteral("UTF-8")});
        QCOMPARE(page.Lines(), QStringList({"<html>", " <body>"}) + lines);
    }

    // Counts the change signals, which tell listeners such as a view to refresh. A table with two
    // records must cause one signal in total.
    void breachPageIsBuiltInOneUpdate() {
        TStringList page;
        QSignalSpy changed(&page, &TStringList::Changed);
        AppendVerdict(page, 200, QStringLiteral("[{\"Name\":\"A\"},{\"Name\":\"B\"}]"), false, {});
        QCOMPARE(changed.count(), 1);
        AppendVerdict(page, 404, {}, true, {}); // fixed blocks go line by line
        // The second call adds the six lines of PasswordNotFound with one signal for each line, so
        // the spy ends at 1 + 6 = 7.
        QCOMPARE(changed.count(), 1 + PasswordNotFound.size());
    }

    // These bodies are valid JSON but not a list of objects. Unlike unreadable text, which counts
    // as an empty list, they must raise an exception.
    void rejectedBreachListRaisesAndClosesTheBracket_data() {
        QTest::addColumn<QString>("body");
        QTest::newRow("object") << "{\"Name\":\"A\"}";
        QTest::newRow("string") << "\"text\"";
        QTest::newRow("number") << "42";
        QTest::newRow("first element a number") << "[5]";
        QTest::newRow("first element a string") << "[\"A\"]";
        // The first element is usable and the second is not. The page must still be left without
        // any trace of the first record.
        QTest::newRow("later element not an object") << "[{\"Name\":\"A\"},null]";
    }
    void rejectedBreachListRaisesAndClosesTheBracket() {
        QFETCH(QString, body);
        TStringList page;
        page.SetText(QStringLiteral(" <body>"));
        // Declared outside the try block and empty at first, so a call that raises nothing fails
        // at the comparison below instead of passing unnoticed.
        QString message;
        try {
            AppendVerdict(page, 200, body, false, {});
        } catch (const Exception &error) {
            message = error.Message();
        }
        QCOMPARE(message, QStringLiteral("Ungültige Typumwandlung"));
        // After the exception the page must not be left in its updating state, and its lines must
        // be as they were before the call.
        QVERIFY(!page.Updating());
        QCOMPARE(page.Lines(), QStringList{" <body>"});
    }

    // Each row gives a body and, for title, symbol and description, a list with one entry per
    // expected record.
    void breachRecords_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("symbols");
        QTest::addColumn<QStringList>("descriptions");

        QTest::newRow("empty array") << "[]" << QStringList() << QStringList() << QStringList();
        // A list holding one empty string means one record with an empty title, while the empty
        // list in the row above means no record at all.
        QTest::newRow("empty object")
            << "[{}]" << QStringList{""} << QStringList{""} << QStringList{Fields};
        QTest::newRow("all members, others ignored")
            << "[{\"Name\":\"Adobe\",\"Title\":\"x\",\"Description\":\"In 2013 <a "
               "href=\\\"https://a.example/\\\" "
               "target=\\\"_blank\\\">Adobe</a>\",\"LogoType\":\"svg\",\"DataClasses\":[\"Email "
               "addresses\",\"Passwords\"],\"PwnCount\":152445165}]"
            << QStringList{"Adobe"} << QStringList{"svg"}
            << QStringList{"In 2013 <a href=\"https://a.example/\" target=\"_blank\">Adobe</a>" +
                           Fields + "Email addresses, Passwords"};
        QTest::newRow("empty DataClasses")
            << "[{\"Name\":\"A\",\"Description\":\"d\",\"DataClasses\":[]}]" << QStringList{"A"}
            << QStringList{""} << QStringList{"d" + Fields};
        QTest::newRow("DataClasses without Description")
            << "[{\"DataClasses\":[\"x\"]}]" << QStringList{""} << QStringList{""}
            << QStringList{Fields + "x"};
        // The field text comes with quotes around it, and one pair is removed. The value "Quoted",
        // whose own quotes belong to the data, therefore keeps them.
        QTest::newRow("name in quotes keeps them")
            << "[{\"Name\":\"\\\"Quoted\\\"\"}]" << QStringList{"\"Quoted\""} << QStringList{""}
            << QStringList{Fields};
        // The elements are joined before quotes are trimmed: 'a and b' become 'a, b', and the
        // outer pair is then removed, leaving a, b.
        QTest::newRow("single-quoted joined text")
            << "[{\"DataClasses\":[\"'a\",\"b'\"]}]" << QStringList{""} << QStringList{""}
            << QStringList{Fields + "a, b"};
        // Inside DataClasses, numbers keep their written form (1.50 does not become 1.5) and true,
        // false and null appear as words. A nested object or array gives an empty entry but keeps
        // its separator, hence the two bare commas.
        QTest::newRow("plain text of elements")
            << "[{\"DataClasses\":[1.50,true,false,null,{},[],\"x\"]}]" << QStringList{""}
            << QStringList{""} << QStringList{Fields + "1.50, true, false, null, , , x"};
        // Data class names are escaped here, at parsing time, because the description they are
        // added to goes into the table as markup. Escaping the finished description later would
        // destroy its links.
        QTest::newRow("names of data are text, not markup")
            << "[{\"DataClasses\":[\"A<B\",\"C&D\"]}]" << QStringList{""} << QStringList{""}
            << QStringList{Fields + "A&lt;B, C&amp;D"};
        QTest::newRow("first duplicate counts")
            << "[{\"Name\":\"A\",\"Name\":\"B\"}]" << QStringList{"A"} << QStringList{""}
            << QStringList{Fields};
        QTest::newRow("case of names counts")
            << "[{\"name\":\"A\",\"logotype\":\"png\"}]" << QStringList{""} << QStringList{""}
            << QStringList{Fields};
        // A member of an unexpected kind is read as empty text and does not reject the record. The
        // number 5 gives no title here, although a number inside DataClasses is written out.
        QTest::newRow("other kinds give empty text")
            << "[{\"Name\":5,\"Description\":{\"a\":1},\"LogoType\":true}]" << QStringList{""}
            << QStringList{""} << QStringList{Fields};
        QTest::newRow("list order kept")
            << "[{\"Name\":\"B\"},{\"Name\":\"A\"}]" << QStringList{"B", "A"} << QStringList{"", ""}
            << QStringList{Fields, Fields};
        // White space after the array is accepted, in contrast to the trailing "x" in
        // verdictLines_data.
        QTest::newRow("line breaks after the array")
            << "[{\"Name\":\"A\"}]\r\n \t" << QStringList{"A"} << QStringList{""}
            << QStringList{Fields};
    }
    void breachRecords() {
        QFETCH(QString, body);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, symbols);
        QFETCH(QStringList, descriptions);
        // Calls the parser directly, without a page, so the values are seen before the table code
        // escapes titles or looks for logos.
        const TPwnedList list = ParseBreachList(body);
        QStringList gotTitles, gotSymbols, gotDescriptions;
        for (const TPwned &record : list) {
            gotTitles << record.Title();
            gotSymbols << record.Symbol();
            gotDescriptions << record.Description();
            // The parser leaves the domain unset in these rows. QVERIFY leaves the test function
            // at the first record that fails.
            QVERIFY(record.Domain().isEmpty());
        }
        QCOMPARE(gotTitles, titles);
        QCOMPARE(gotSymbols, symbols);
        QCOMPARE(gotDescriptions, descriptions);
    }

    void helpers() {
        // TrimQuotes takes off one pair of equal quotes, single or double. Doubled quotes lose
        // only the outer pair, mixed quotes stay, and a lone quote stays because one character
        // cannot be both ends of a pair.
        QCOMPARE(TrimQuotes(QStringLiteral("\"a\"")), QStringLiteral("a"));
        QCOMPARE(TrimQuotes(QStringLiteral("'a'")), QStringLiteral("a"));
        QCOMPARE(TrimQuotes(QStringLiteral("\"\"a\"\"")), QStringLiteral("\"a\""));
        QCOMPARE(TrimQuotes(QStringLiteral("\"a'")), QStringLiteral("\"a'"));
        QCOMPARE(TrimQuotes(QStringLiteral("\"")), QStringLiteral("\""));
        QCOMPARE(TrimQuotes(QStringLiteral("''")), QString());

        const auto root = ParseJsonValue("{\"s\":\"a\\\"b\",\"l\":[\"x\",\"y\"],\"n\":1}");
        // The reference form of dynamic_cast throws if the root is not an object, so the lines
        // below never work on a wrong type.
        const auto &object = dynamic_cast<const TJSONObject &>(*root);
        // A string field comes back with its surrounding quotes and with the inner quote
        // unescaped, which is why callers trim it. A list comes back joined, without quotes, and a
        // number or a missing name gives empty text.
        QCOMPARE(GetJsonFieldText(object, u"s"), QStringLiteral("\"a\"b\""));
        QCOMPARE(GetJsonFieldText(object, u"l"), QStringLiteral("x, y"));
        QCOMPARE(GetJsonFieldText(object, u"n"), QString());
        QCOMPARE(GetJsonFieldText(object, u"missing"), QString());

        // Pins the order of the names, since they are addressed by index.
        QCOMPARE(BreachFieldNames[0], u"Name");
        QCOMPARE(BreachFieldNames[3], u"DataClasses");

        TPwned record;
        // A new record has no data classes, so even index 0 is outside the range. Reading there
        // gives empty text, as does a negative index.
        QCOMPARE(record.GetDataClasses(0), QString());
        record.PutDataClasses(0, QStringLiteral("x")); // outside the range: nothing happens
        QCOMPARE(record.GetDataClasses(0), QString());
        QCOMPARE(record.GetDataClasses(-1), QString());
    }

    // Compares complete tables, using a temporary application directory with real logo files. The
    // directory is deleted when app goes out of scope, so app has to live until the end of the
    // test.
    void breachTable() {
        QTemporaryDir app;
        QVERIFY(app.isValid());
        const QString appDir = app.path() + QLatin1Char('/');
        // Creates a directory that is named like a logo, to show that an existing path is not
        // enough and a file is required. This call also creates Logos, which the files below need.
        QVERIFY(QDir(appDir).mkpath(QStringLiteral("Logos/Folder.png")));
        for (const char *name : {"Adobe.png", "nologo.png", "a..b.png", "Say \"Hi\".png"}) {
            // Empty files are enough, as only their presence matters. The loop variable closes
            // each file at the end of its pass.
            QFile file(appDir + QLatin1String("Logos/") + QLatin1String(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString own = appDir + QLatin1String("Logos/Adobe.png");
        const QString fallback = appDir + QLatin1String("Logos/nologo.png");
        // Inserts the path unchanged. A case whose path needs escaping has to pass it already
        // escaped.
        const auto img = [](const QString &path) {
            return QStringLiteral("<td><img src=\"%1\" width=\"32px\" /></td>").arg(path);
        };
        const auto row = [](const QString &logo, const QString &title, const QString &description) {
            return QStringList{"<tr>", logo, "<td>" + title + "</td>",
                               "<td>" + description + "</td>", "</tr>"};
        };

        // One record with the logo and title cells expected for it; the description stays empty in
        // these cases.
        struct Case {
            TPwned record;
            QString logoCell;
            QString titleCell;
        };
        const QList<Case> cases = {
            {Record("Adobe", "png"), img(own), "Adobe"},
            {Record("Adobe", ""), "<td></td>", "Adobe"},
            {Record("Missing", "svg"), img(fallback), "Missing"},
            {Record("Folder", "png"), img(fallback), "Folder"},
            {Record("a..b", "png"), img(fallback), "a..b"},
            {Record("../Logos/Adobe", "png"), img(fallback), "../Logos/Adobe"},
            {Record("x\\y", "png"), img(fallback), "x\\y"},
            {Record("C:evil", "png"), img(fallback), "C:evil"},
            {Record("A<B & C", ""), "<td></td>", "A&lt;B &amp; C"},
            {Record("Say \"Hi\"", "png"),
             img(appDir.toHtmlEscaped() + "Logos/Say &quot;Hi&quot;.png"), "Say \"Hi\""},
        };
        for (const Case &c : cases) {
            TStringList page;
            AppendBreachTable(page, {c.record}, {appDir, QStringLiteral("UTF-8")});
            QCOMPARE(page.Lines(),
                     CountLines(1) + TableHead + row(c.logoCell, c.titleCell, "") + TableTail);
        }

        // B stands before A to show that the table keeps the order of the list. The description
        // passes through with its link, its entity and its non-ASCII letters untouched.
        TStringList two;
        AppendBreachTable(two,
                          {Record("B", "", "<a href=\"https://b.example/\">B</a> &amp; é€"),
                           Record("A", "", "plain")},
                          {appDir, QStringLiteral("UTF-8")});
        QCOMPARE(two.Lines(),
                 CountLines(2) + TableHead +
                     row("<td></td>", "B", "<a href=\"https://b.example/\">B</a> &amp; é€") +
                     row("<td></td>", "A", "plain") + TableTail);

        // An empty list must give the same page that verdictLines expects for an empty body.
        TStringList none;
        AppendBreachTable(none, {}, {appDir, QStringLiteral("UTF-8")});
        QCOMPARE(none.Lines(), EmptyBreachPage());
    }

    void descriptionConversion_data() {
        QTest::addColumn<QString>("codePage");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("shown");
        QTest::newRow("utf-8 keeps letters")
            << "UTF-8" << QString::fromUtf8("é ä € 日本") << QString::fromUtf8("é ä € 日本");
        QTest::newRow("utf-8 keeps markup") << "UTF-8"
                                            << "<a href=\"x\">y</a>"
                                            << "<a href=\"x\">y</a>";
        QTest::newRow("1252 ascii") << "windows-1252"
                                    << "<b>Adobe</b>"
                                    << "<b>Adobe</b>";
        // Text that is already right must survive. In windows-1252 the é of "Café" is the single
        // byte E9, which does not form valid UTF-8 with the blank after it, so there is nothing to
        // repair.
        QTest::newRow("1252 keeps letters") << "windows-1252" << QString::fromUtf8("Café für 5 €")
                                            << QString::fromUtf8("Café für 5 €");
        // The UTF-8 bytes of é are C3 A9, which read as windows-1252 look like Ã©. Writing the
        // text back as windows-1252 and reading those bytes as UTF-8 restores é.
        QTest::newRow("1252 repairs double decoding")
            << "windows-1252" << QString::fromUtf8("CafÃ© fÃ¼r") << QString::fromUtf8("Café für");
        // These characters have no code in windows-1252. The text has to come back unchanged and
        // not with question marks or gaps.
        QTest::newRow("1252 keeps what it lacks")
            << "windows-1252" << QString::fromUtf8("日本") << QString::fromUtf8("日本");
    }
    void descriptionConversion() {
        QFETCH(QString, codePage);
        QFETCH(QString, description);
        QFETCH(QString, shown);
        QCOMPARE(DescriptionForPage(description, codePage), shown);
    }
    // The expected form is that of web forms: a blank becomes +, other characters become the UTF-8
    // bytes as %XX with capital digits, and a few marks stay.
    void urlEscaping_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain address") << "max.muster-frau_1@example.org"
                                       << "max.muster-frau_1@example.org";
        QTest::newRow("kept marks") << "!$'()*-.@_"
                                    << "!$'()*-.@_";
        // A real plus sign has to become %2B, because a bare + stands for a blank, as the next row
        // shows.
        QTest::newRow("plus") << "a+b@example.org"
                              << "a%2Bb@example.org";
        QTest::newRow("blank") << "a b"
                               << "a+b";
        QTest::newRow("blanks only") << "   "
                                     << "+++";
        QTest::newRow("percent and slash") << "50%/x"
                                           << "50%25%2Fx";
        QTest::newRow("tilde and the rest")
            << "~:?#&=,;\"<>[]\\^`{|}"
            << "%7E%3A%3F%23%26%3D%2C%3B%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D";
        QTest::newRow("control characters") << QString::fromLatin1("\t\x01\x7f") << "%09%01%7F";
        QTest::newRow("umlaut") << QString::fromUtf8("ä") << "%C3%A4";
        QTest::newRow("euro") << QString::fromUtf8("€") << "%E2%82%AC";
        // The character takes two UTF-16 units but must be encoded as one code point with four
        // bytes. Encoding the halves separately would give a different result.
        QTest::newRow("beyond U+FFFF") << QString::fromUtf8("a😀") << "a%F0%9F%98%80";
        // Half a pair has no UTF-8 form, so the replacement character U+FFFD is sent, whose bytes
        // are EF BF BD. The x after it is kept.
        QTest::newRow("lone half of a pair") << QString(QChar(0xD83D)) + "x"
                                             << "%EF%BF%BDx";
    }
    void urlEscaping() {
        QFETCH(QString, value);
        QFETCH(QString, escaped);
        QCOMPARE(UrlEscape(value), escaped);
    }

    // Rows give the input, the two options and the base address, then the expected mode, address
    // and text to show to the user.
    void checkRequests_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("emailMode");
        QTest::addColumn<bool>("useHash");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("checkingPassword");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shown");
        const QString base = QStringLiteral("https://svc.example/api/v2/");
        QTest::newRow("e-mail") << "a+b@example.org" << true << false << base << false
                                << base + "breachedaccount/a%2Bb@example.org"
                                << "a+b@example.org";
        // Hashing applies to passwords only; an address is sent as typed even with the option on.
        QTest::newRow("e-mail ignores the hash option")
            << "x@y.example" << true << true << base << false
            << base + "breachedaccount/x@y.example"
            << "x@y.example";
        // The blanks at both ends belong to the password and are sent as +. The eight characters
        // appear as eight asterisks, so the password itself is not shown.
        QTest::newRow("plain password")
            << " pa/ss% " << false << false << base << true << base + "pwnedpassword/+pa%2Fss%25+"
            << "********";
        // The input has three UTF-16 units but two characters, and the mask counts characters.
        QTest::newRow("one asterisk per character")
            << QString::fromUtf8("ä😀") << false << false << base << true
            << base + "pwnedpassword/%C3%A4%F0%9F%98%80"
            << "**";
        // With the hash option the digest goes into the address and is also the text shown, in
        // place of asterisks.
        QTest::newRow("password digest")
            << "abc" << false << true << base << true
            << base + "pwnedpassword/a9993e364706816aba3e25717850c26c9cd0d89d"
            << "a9993e364706816aba3e25717850c26c9cd0d89d";
        // White space around the base is removed, unlike blanks in a password, which count.
        QTest::newRow("base trimmed") << "x" << true << false << QString("\t " + base + " \n")
                                      << false << base + "breachedaccount/x"
                                      << "x";
        // Base and path are joined as they are, with no slash added, so a base has to bring its
        // own.
        QTest::newRow("base without final slash")
            << "x" << true << false << "https://svc.example/api/v2" << false
            << "https://svc.example/api/v2breachedaccount/x"
            << "x";
    }
    void checkRequests() {
        QFETCH(QString, input);
        QFETCH(bool, emailMode);
        QFETCH(bool, useHash);
        QFETCH(QString, base);
        QFETCH(bool, checkingPassword);
        QFETCH(QString, url);
        QFETCH(QString, shown);
        const TCheckRequest request = BuildCheckRequest(input, emailMode, useHash, base);
        QCOMPARE(request.CheckingPassword, checkingPassword);
        QCOMPARE(request.Url, url);
        QCOMPARE(request.ShownValue, shown);
    }

    void statusTexts() {
        QCOMPARE(WaitingText(QStringLiteral("a@b.example")),
                 QStringLiteral("Bitte warten... - Prüfe: a@b.example"));
        QCOMPARE(StatusCodeText(429), QStringLiteral("Status-Code = 429"));
    }

    void passwordDigest_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hex");
        // The examples of FIPS 180-4, and a letter beyond ASCII as UTF-8 (C3 A4).
        QTest::newRow("empty") << ""
                               << "da39a3ee5e6b4b0d3255bfef95601890afd80709";
        QTest::newRow("abc") << "abc"
                             << "a9993e364706816aba3e25717850c26c9cd0d89d";
        // The 56 characters fill 448 bits. With the padding bit and the 64-bit length that makes
        // 513, one more than a 512-bit block holds, so this row exercises a second block.
        QTest::newRow("448 bits") << "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
                                  << "84983e441c3bd26ebaae4aa1f95129e5e54670f1";
        QTest::newRow("umlaut as UTF-8")
            << QString::fromUtf8("ä") << "961fa22f61a56e19f3f5f8867901ac8cf5e6d11f";
        // Blanks at the ends are hashed too, so the result differs from that of "abc".
        QTest::newRow("blanks count") << " abc "
                                      << "394d62b149f8a0aef1ca9a65d09f8df5e9d9d0c7";
    }
    void passwordDigest() {
        QFETCH(QString, text);
        QFETCH(QString, hex);
        QByteArray digest;
        QString written;
        // Works in two steps through output parameters: first the 20 raw bytes, then two lowercase
        // hex digits for each byte, which gives 40 characters.
        Sha1OfText(text, digest);
        QCOMPARE(digest.size(), 20);
        DigestToHex(digest, written);
        QCOMPARE(written, hex);
        QCOMPARE(written.size(), 40);
    }
};

// Supplies a main function without a GUI application, so the tests run without a display. The moc
// include has to follow the class, because the class is defined in this source file and the
// generated code needs its full definition.
QTEST_GUILESS_MAIN(TestCheck)
#include "tst_check.moc"
