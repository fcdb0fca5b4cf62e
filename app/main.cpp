/*
 * Runs the start-up steps that precede the QApplication, builds it, applies translation and form
 * fonts, then shows the main window and runs the event loop.
 */
#include "app/formfonts.h"
#include "app/mainwindow.h"
#include "app/startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    enableHighDpiScaling();
    raiseOpenFilesLimit();
    installEventDispatcher();
    setApplicationNames();
    QApplication app(argc, argv);
    useQtTranslation();
    useFormFonts();
    MainWindow window;
    window.show();
    window.raise();
    window.refreshPr();
    return app.exec();
}
