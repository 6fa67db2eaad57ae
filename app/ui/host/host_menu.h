#pragma once

#include <QObject>
#include <qqmlintegration.h>

// The entries of the dashboard's settings menu, in the order they are listed.
class HostMenu : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Enumeration only")
public:
    enum Item { History, MaxAge, Internet, Appearance, DeviceName, CheckUpdates };
    Q_ENUM(Item)
};
