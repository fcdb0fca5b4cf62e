#pragma once

#include "app/startup.h"

#include <QApplication>
#include <QtTest>

// Test mains that start up as the program does, so that every socket and
// timer of the test runs on the program's own event dispatcher.
#define LT_PROGRAM_TEST_MAIN_WITH(AppClass, TestObject)                                            \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        installEventDispatcher();                                                                  \
        AppClass app(argc, argv);                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#define LT_PROGRAM_TEST_MAIN(TestObject) LT_PROGRAM_TEST_MAIN_WITH(QApplication, TestObject)
#define LT_PROGRAM_GUILESS_TEST_MAIN(TestObject)                                                   \
    LT_PROGRAM_TEST_MAIN_WITH(QCoreApplication, TestObject)
