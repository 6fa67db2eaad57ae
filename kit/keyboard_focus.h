#pragma once

#include <QObject>
#include <qqmlintegration.h>

// Whether the person is working the window with the keyboard, so the focus ring shows only then. A
// control keeps the focus Tab gave it when a click lands on something that takes no focus, so a
// control's own "focus came from the keyboard" would keep its ring after the mouse took over; this
// follows the last input instead: Tab, the arrows or a focus move by the keyboard turn it on, a mouse
// press or a touch turns it off. QML reads it as OrvaneKeyboardFocus.active.
class OrvaneKeyboardFocus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
public:
    static OrvaneKeyboardFocus *instance();
    static OrvaneKeyboardFocus *create(class QQmlEngine *, class QJSEngine *);

    bool active() const { return keyboard; }

signals:
    void activeChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    OrvaneKeyboardFocus();
    void setActive(bool on);

    bool keyboard = true;
};
