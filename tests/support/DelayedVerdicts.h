#pragma once

// A breach service whose answers come late, for tests that a verdict reaches
// the screen however its answer is timed against the page loads of a check.
// An input "found-<ms>…" is found and "<other>-<ms>…" is not, answered after
// <ms> milliseconds; the rows of verdictRows() cover 0 to 190 ms.

#include "RunningServer.h"

#include <QColor>
#include <QString>
#include <QTest>
#include <chrono>
#include <string>
#include <thread>

namespace DelayedVerdicts {

// Call before Start().
inline void Route(httplib::Server &server) {
    server.Get(
        R"(/api/v2/(breachedaccount|pwnedpassword)/(\w+)-(\d+).*)",
        [](const httplib::Request &request, httplib::Response &response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(request.matches[3])));
            if (request.matches[2] != "found")
                response.status = 404;
            else if (request.matches[1] == "pwnedpassword")
                response.set_content("7", "text/plain");
            else
                response.set_content(R"([{"Name":"Alpha","Description":"A"}])", "application/json");
        });
}

// Columns "password" (bool), "typed" and "colour": what the top left of the
// result area shows for the verdict (the dark red or the green band).
inline void AddRows() {
    QTest::addColumn<bool>("password");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QColor>("colour");
    const QColor red(0x32, 0x0f, 0x0f), green(0x0f, 0x32, 0x12);
    for (int start = 0; start < 20; ++start) {
        const int delayMs = start * 10;
        switch (start % 3) {
        case 0:
            QTest::addRow("address not found, %d ms", delayMs)
                << false << QStringLiteral("new-%1@example.org").arg(delayMs) << green;
            break;
        case 1:
            QTest::addRow("address found, %d ms", delayMs)
                << false << QStringLiteral("found-%1@example.org").arg(delayMs) << red;
            break;
        default:
            QTest::addRow("password found, %d ms", delayMs)
                << true << QStringLiteral("found-%1").arg(delayMs) << red;
        }
    }
}

inline bool Near(const QColor &actual, const QColor &expected, int tolerance = 8) {
    return qAbs(actual.red() - expected.red()) <= tolerance &&
           qAbs(actual.green() - expected.green()) <= tolerance &&
           qAbs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace DelayedVerdicts
