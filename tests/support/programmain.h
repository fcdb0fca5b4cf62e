#pragma once

#include "app/startup.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

// Test mains that start up as the program does, so that every socket and
// timer of the test runs on the program's own event dispatcher and Qt's own
// texts come in Russian. Fonts are measured at a fixed 96 dpi, whatever
// screen the test gets. What the program keeps between runs goes to a folder
// of the test's own, never to the user's settings.
#define LT_PROGRAM_TEST_MAIN_WITH(AppClass, TestObject, fixedDpi)                                  \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QTemporaryDir settingsHome;                                                                \
        if (!settingsHome.isValid())                                                               \
            qFatal("no folder for the test's settings");                                           \
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsHome.path()));                        \
        enableHighDpiScaling();                                                                    \
        installEventDispatcher();                                                                  \
        setApplicationNames();                                                                     \
        AppClass app(argc, argv);                                                                  \
        useQtTranslation();                                                                        \
        app.setAttribute(Qt::AA_Use96Dpi, fixedDpi);                                               \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#define LT_PROGRAM_TEST_MAIN(TestObject) LT_PROGRAM_TEST_MAIN_WITH(QApplication, TestObject, true)
#define LT_PROGRAM_GUILESS_TEST_MAIN(TestObject)                                                   \
    LT_PROGRAM_TEST_MAIN_WITH(QCoreApplication, TestObject, true)
// For tests of how the windows draw on the screen they are given (its dpi
// and scaling), as the program sees it.
#define LT_PROGRAM_SCREEN_TEST_MAIN(TestObject)                                                    \
    LT_PROGRAM_TEST_MAIN_WITH(QApplication, TestObject, false)
