#pragma once

#include <QUrl>
#include <qcoro/qcorotask.h>

// Opens a link (mailto:, https:) with the program the desktop has for its scheme, and tells whether one
// took it. On Linux, starting the desktop's opener is not enough: it starts even when no program handles
// the scheme, so the default handler is asked first (xdg-mime), and the opener's own answer counts.
class OrvaneUrlLauncher {
public:
    static QCoro::Task<bool> open(QUrl url);
};
