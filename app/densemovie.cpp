/*
 * Connects to each frame change of movie and sets the label's pixmap to that frame, rescaled from
 * density to the label's current device pixel ratio.
 */
#include "app/densemovie.h"

#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QPixmap>

void showDenseMovie(QLabel *label, QMovie *movie, qreal density)
{
    QObject::connect(movie, &QMovie::frameChanged, label, [label, movie, density] {
        const QImage frame = movie->currentImage();
        if (frame.isNull())
            return;
        // The screen's factor at every frame: the window may move to another
        // screen.
        const qreal ratio = label->devicePixelRatioF();
        // With density 2 on a 150 % screen, a 60 x 60 frame becomes 45 x 45 device pixels, shown
        // as 30 x 30 logical ones.
        const QSize pixels = (QSizeF(frame.size()) * (ratio / density)).toSize();
        QPixmap shown =
            QPixmap::fromImage(frame.size() == pixels ? frame
                                                      : frame.scaled(pixels, Qt::IgnoreAspectRatio,
                                                                     Qt::SmoothTransformation));
        shown.setDevicePixelRatio(ratio);
        label->setPixmap(shown);
    });
}
