#pragma once

#include "Startup.h"

#include <QApplication>
#include <QTest>

// A test main for programs that create windows with HTML views: the engine
// needs its settings before the application object exists.
#define LEKMORA_APP_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char *argv[]) {                                                             \
        PrepareHtmlViews();                                                                        \
        QApplication application(argc, argv);                                                      \
        UseFallbackFonts();                                                                        \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
