#pragma once

#include <QObject>
#include <QStringList>
#include <qqmlintegration.h>

// The keys that take a pushed page back to the one below, as desktop programs have them: Esc,
// Alt+Left and Backspace. A text field claims Backspace (and the other editing keys) before any
// shortcut sees it, so deleting a typed character never leaves the page. An open sheet or dialog is
// modal and takes Esc first, so Esc closes it rather than the page under it. QML reads the list as
// OrvaneBackKeys.sequences.
class OrvaneBackKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QStringList sequences READ sequences CONSTANT)
public:
    explicit OrvaneBackKeys(QObject *parent = nullptr) : QObject(parent) {}

    static QStringList sequences() {
        return {QStringLiteral("Esc"), QStringLiteral("Alt+Left"), QStringLiteral("Backspace")};
    }
};
