#include "TStringList.h"

#include <QSignalSpy>
#include <QTest>

class TestStringList : public QObject {
    Q_OBJECT

private slots:
    void setTextSplitsLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("textBack");
        QTest::newRow("empty") << "" << QStringList{} << "";
        QTest::newRow("one line, no break") << "a" << QStringList{"a"} << "a\n";
        QTest::newRow("final break starts no line") << "a\nb\n"
                                                    << QStringList{"a", "b"} << "a\nb\n";
        QTest::newRow("crlf and cr") << "a\r\nb\rc" << QStringList{"a", "b", "c"} << "a\nb\nc\n";
        QTest::newRow("empty lines kept") << "a\n\n b \n"
                                          << QStringList{"a", "", " b "} << "a\n\n b \n";
        QTest::newRow("lone break") << "\n" << QStringList{""} << "\n";
    }
    void setTextSplitsLines() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QFETCH(QString, textBack);
        TStringList list;
        list.SetText(text);
        QCOMPARE(list.Lines(), lines);
        QCOMPARE(list.Text(), textBack);
    }

    void everyChangeIsAnnounced() {
        TStringList list;
        QSignalSpy changed(&list, &TStringList::Changed);
        list.Add(QStringLiteral("one"));
        list.SetText(QStringLiteral("a\nb"));
        list.Clear();
        QCOMPARE(changed.count(), 3);
        list.Clear(); // already empty: nothing changes
        QCOMPARE(changed.count(), 3);
    }

    void updateBracketAnnouncesOnceAtItsClose() {
        TStringList list;
        QSignalSpy changed(&list, &TStringList::Changed);
        list.BeginUpdate();
        list.BeginUpdate();
        list.Add(QStringLiteral("a"));
        list.Add(QStringLiteral("b"));
        list.EndUpdate();
        QCOMPARE(changed.count(), 0);
        list.Add(QStringLiteral("c"));
        list.EndUpdate();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(list.Count(), 3);

        list.BeginUpdate();
        list.EndUpdate();
        QCOMPARE(changed.count(), 1); // nothing changed inside
        list.EndUpdate();             // unbalanced close is ignored
        list.Add(QStringLiteral("d"));
        QCOMPARE(changed.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestStringList)
#include "tst_stringlist.moc"
