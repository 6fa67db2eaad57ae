#include "keyboard_focus.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QJSEngine>
#include <QKeyEvent>
#include <QQuickItem>
#include <algorithm>

namespace {

// Scrolls every list and flickable around `item` so that the item shows whole: Tab would otherwise
// stop on a row out of sight, and a list never makes the rows after the last one it made.
void reveal(QQuickItem *item) {
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable"))
            continue;
        auto *content = up->property("contentItem").value<QQuickItem *>();
        const qreal height = up->height();
        const qreal contentHeight = up->property("contentHeight").toReal();
        if (!content || contentHeight <= height)
            continue;
        const QRectF rect = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const qreal top = up->property("contentY").toReal();
        qreal to = top;
        if (rect.top() < top)
            to = rect.top();
        else if (rect.bottom() > top + height)
            to = std::min(rect.top(), rect.bottom() - height);
        const qreal origin = up->property("originY").toReal() - up->property("topMargin").toReal();
        const qreal end =
            up->property("originY").toReal() + contentHeight + up->property("bottomMargin").toReal() - height;
        to = std::clamp(to, origin, std::max(origin, end));
        if (to != top)
            up->setProperty("contentY", to);
    }
}

} // namespace

OrvaneKeyboardFocus *OrvaneKeyboardFocus::instance() {
    static OrvaneKeyboardFocus *tracker = new OrvaneKeyboardFocus();
    return tracker;
}

OrvaneKeyboardFocus *OrvaneKeyboardFocus::create(QQmlEngine *, QJSEngine *) {
    auto *tracker = instance();
    QJSEngine::setObjectOwnership(tracker, QJSEngine::CppOwnership);
    return tracker;
}

OrvaneKeyboardFocus::OrvaneKeyboardFocus() {
    if (auto *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool OrvaneKeyboardFocus::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        setActive(false);
        break;
    case QEvent::KeyPress:
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
            setActive(true);
            break;
        default:
            break;
        }
        break;
    case QEvent::FocusIn: {
        // Focus moved by the program on the keyboard's behalf (a row reached with the arrows, a
        // screen opening on its first control) counts as the keyboard's.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
            reason == Qt::ShortcutFocusReason) {
            setActive(true);
            if (auto *item = qobject_cast<QQuickItem *>(watched))
                reveal(item);
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void OrvaneKeyboardFocus::setActive(bool on) {
    if (keyboard == on)
        return;
    keyboard = on;
    emit activeChanged();
}
