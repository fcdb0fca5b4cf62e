#pragma once

#include <QString>
#include <QWidget>

// The named child widget of w; aborts the test when there is none, rather
// than letting it crash on a null pointer.
template<class T = QWidget> T *child(QWidget *w, const char *name)
{
    T *found = w->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}
