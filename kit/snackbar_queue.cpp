#include "snackbar_queue.h"

#include <algorithm>

OrvaneSnackbarQueue::OrvaneSnackbarQueue(QObject *parent) : QObject(parent) {
    timer.setSingleShot(true);
    // Coarse timers may fire a little early; a message never leaves before its time.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [this] {
        closeCurrent();
        showNext();
    });
}

OrvaneSnackbarQueue::Message OrvaneSnackbarQueue::make(const QString &text, const QString &actionLabel,
                                                       int durationMs) {
    Message m;
    m.id = ++lastId;
    m.text = text;
    m.actionLabel = actionLabel;
    m.duration = durationMs > 0 ? std::chrono::milliseconds(durationMs) : defaultDuration;
    return m;
}

int OrvaneSnackbarQueue::show(const QString &text, const QString &actionLabel, int durationMs) {
    waiting.push_back(make(text, actionLabel, durationMs));
    const int id = waiting.back().id;
    // A message that only offers an action holds nothing back: the newer one takes its place.
    if (current && !current->actionLabel.isEmpty())
        closeCurrent();
    if (!current)
        showNext();
    return id;
}

int OrvaneSnackbarQueue::showWithAction(const QString &text, const QString &actionLabel,
                                        const QJSValue &onAction) {
    const int id = show(text, actionLabel);
    if (onAction.isCallable())
        callbacks.insert(id, onAction);
    return id;
}

int OrvaneSnackbarQueue::replaceCurrent(const QString &text, int durationMs) {
    waiting.push_front(make(text, {}, durationMs));
    const int id = waiting.front().id;
    closeCurrent();
    showNext();
    return id;
}

void OrvaneSnackbarQueue::dismiss() {
    if (!current)
        return;
    closeCurrent();
    showNext();
}

void OrvaneSnackbarQueue::triggerAction() {
    if (!current || current->actionLabel.isEmpty())
        return;
    const int id = current->id;
    QJSValue callback = callbacks.take(id);
    closeCurrent();
    emit actionTriggered(id);
    if (callback.isCallable())
        callback.call();
    showNext();
}

void OrvaneSnackbarQueue::withdraw(int id) {
    if (current && current->id == id) {
        closeCurrent();
        showNext();
        return;
    }
    const auto it =
        std::find_if(waiting.begin(), waiting.end(), [id](const Message &m) { return m.id == id; });
    if (it == waiting.end())
        return;
    callbacks.remove(id);
    waiting.erase(it);
}

void OrvaneSnackbarQueue::clear() {
    waiting.clear();
    callbacks.clear();
    closeCurrent();
}

void OrvaneSnackbarQueue::closeCurrent() {
    timer.stop();
    if (!current)
        return;
    callbacks.remove(current->id);
    current.reset();
    emit currentChanged();
}

void OrvaneSnackbarQueue::showNext() {
    if (current || waiting.empty())
        return;
    current = waiting.front();
    waiting.pop_front();
    // An action message stays until used only while nothing newer waits; otherwise it gets the time of a
    // plain one and the queue moves on.
    if (current->actionLabel.isEmpty())
        timer.start(current->duration);
    else if (!waiting.empty())
        timer.start(defaultDuration);
    emit currentChanged();
}

void OrvaneSnackbarQueue::keepClear(QQuickItem *item) {
    kept.removeIf([](const QPointer<QQuickItem> &held) { return held.isNull(); });
    if (item && !kept.contains(item))
        kept.append(item);
}

void OrvaneSnackbarQueue::release(QQuickItem *item) {
    kept.removeIf([item](const QPointer<QQuickItem> &held) { return held.isNull() || held == item; });
}

qreal OrvaneSnackbarQueue::messageTop(qreal windowHeight, qreal left, qreal right, qreal height,
                                      qreal margin) const {
    QList<QRectF> avoid;
    for (const QPointer<QQuickItem> &item : kept)
        // Shown, and in the window this message is in.
        if (item && item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0)
            avoid.append(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
    return topAvoiding(avoid, windowHeight, left, right, height, margin);
}

qreal OrvaneSnackbarQueue::topAvoiding(const QList<QRectF> &avoid, qreal windowHeight, qreal left,
                                       qreal right, qreal height, qreal margin) {
    qreal top = windowHeight - margin - height;
    // Moving above one control may bring the message onto another stacked above it (a sheet's buttons
    // over the tabs): place again until nothing is in the way.
    for (bool moved = true; moved;) {
        moved = false;
        for (const QRectF &control : avoid) {
            const bool across = control.left() < right && control.right() > left;
            const bool along = control.top() < top + height && control.bottom() > top;
            if (across && along && control.top() - margin - height < top) {
                top = control.top() - margin - height;
                moved = true;
            }
        }
    }
    return std::max(margin, top);
}
