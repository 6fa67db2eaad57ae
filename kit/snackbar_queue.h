#pragma once

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <optional>
#include <qqmlintegration.h>

// Transient messages at the bottom of the window, one at a time, in the order they were asked for.
// A plain message goes after its duration (4 seconds unless given); one that carries an action stays
// until the action is used, the message is dismissed or a newer message takes its place (so an error
// never waits behind "Saved to … Open"). QML reaches the window's queue as OrvaneSnackbars.
class OrvaneSnackbarQueue : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(OrvaneSnackbars)
    QML_SINGLETON
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY currentChanged)
    Q_PROPERTY(int currentId READ currentId NOTIFY currentChanged)
public:
    static constexpr std::chrono::milliseconds standardDuration{4000};

    explicit OrvaneSnackbarQueue(QObject *parent = nullptr);

    bool showing() const { return current.has_value(); }
    QString text() const { return current ? current->text : QString(); }
    QString actionLabel() const { return current ? current->actionLabel : QString(); }
    int currentId() const { return current ? current->id : 0; }
    int waitingCount() const { return int(waiting.size()); }

    // The time a plain message stays when none is given (tests shorten it).
    void setDefaultDuration(std::chrono::milliseconds duration) { defaultDuration = duration; }

    // Queues a message behind those already waiting and returns its id; a shown message with an action
    // gives way to it at once. `durationMs` 0 means the
    // default; it is ignored for a message with an action.
    Q_INVOKABLE int show(const QString &text, const QString &actionLabel = {}, int durationMs = 0);
    // The same with a function that runs when the action is used.
    Q_INVOKABLE int showWithAction(const QString &text, const QString &actionLabel, const QJSValue &onAction);
    // Takes away the message being shown and shows this one at once, ahead of those waiting.
    Q_INVOKABLE int replaceCurrent(const QString &text, int durationMs = 0);
    // The user closed the message being shown.
    Q_INVOKABLE void dismiss();
    // The user used the action of the message being shown.
    Q_INVOKABLE void triggerAction();
    // Takes away the message `id` wherever it is (shown or waiting); one already gone changes nothing.
    // For a message whose action no longer applies.
    Q_INVOKABLE void withdraw(int id);
    // Drops the message being shown and everything waiting.
    Q_INVOKABLE void clear();

    // Controls a message must never lie over (bottom tabs, a sheet's buttons, the bar of a selection):
    // while one is shown where the message would go, the message sits above it. An item destroyed is let
    // go of by itself.
    Q_INVOKABLE void keepClear(QQuickItem *item);
    Q_INVOKABLE void release(QQuickItem *item);
    // The top, in window coordinates, of a message `height` high spanning `left` to `right`, placed
    // `margin` above the window's bottom edge (`windowHeight`) or above the controls kept clear that it
    // would otherwise overlap, whichever is higher; never above `margin`.
    Q_INVOKABLE qreal messageTop(qreal windowHeight, qreal left, qreal right, qreal height,
                                 qreal margin) const;
    static qreal topAvoiding(const QList<QRectF> &avoid, qreal windowHeight, qreal left, qreal right,
                             qreal height, qreal margin);

signals:
    void currentChanged();
    void actionTriggered(int id);

private:
    struct Message {
        int id = 0;
        QString text;
        QString actionLabel;
        std::chrono::milliseconds duration{0};
    };
    Message make(const QString &text, const QString &actionLabel, int durationMs);
    void closeCurrent();
    void showNext();

    std::optional<Message> current;
    std::deque<Message> waiting;
    QHash<int, QJSValue> callbacks;
    QTimer timer;
    QList<QPointer<QQuickItem>> kept;
    std::chrono::milliseconds defaultDuration = standardDuration;
    int lastId = 0;
};
