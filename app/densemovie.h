#pragma once

#include <QtGlobal>

class QLabel;
class QMovie;

// Shows movie on label, its frames drawn at density image pixels per logical
// pixel: each frame is scaled smoothly to the density of the screen the label
// is on, so that a 200 % screen shows a frame drawn at twice the density pixel
// for pixel, and a 100 % one a smooth reduction. QLabel::setMovie would show
// one image pixel per logical pixel, blown up and blurred on a dense screen.
void showDenseMovie(QLabel *label, QMovie *movie, qreal density);
