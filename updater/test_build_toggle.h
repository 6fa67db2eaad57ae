#pragma once

#include "snackbar_queue.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

// The version line at the end of the help sheet: tapping it `tapsToUnlock` times reveals the
// "Receive test builds" switch, counting down aloud from half-way. Lives as long as the sheet shows it.
class TestBuildToggleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int tapsToUnlock READ tapsToUnlock WRITE setTapsToUnlock NOTIFY tapsChanged)
    Q_PROPERTY(int taps READ taps NOTIFY tapsChanged)
    Q_PROPERTY(bool unlocked READ unlocked NOTIFY unlockedChanged)
    Q_PROPERTY(QString versionLabel READ versionLabel NOTIFY versionLabelChanged)
    Q_PROPERTY(QString switchTitle READ switchTitleText CONSTANT)
    Q_PROPERTY(QString switchSubtitle READ switchSubtitleText CONSTANT)
    Q_PROPERTY(OrvaneSnackbarQueue *messages READ messages WRITE setMessages NOTIFY messagesChanged)
public:
    static constexpr int messageMs = 900;
    static inline const QString unlockedMessage = QStringLiteral("Test builds option unlocked");
    static inline const QString switchTitle = QStringLiteral("Receive test builds");
    QString switchTitleText() const { return switchTitle; }
    static inline const QString switchSubtitle = QStringLiteral(
        "Test builds may be unstable. You can turn this off any time and reinstall the current release.");
    QString switchSubtitleText() const { return switchSubtitle; }
    // Gives the program's version information ("1.0.1+18").
    using VersionSource = std::function<QCoro::Task<QString>()>;

    explicit TestBuildToggleModel(QObject *parent = nullptr);

    int tapsToUnlock() const { return needed; }
    void setTapsToUnlock(int taps);
    int taps() const { return count; }
    bool unlocked() const { return open; }
    QString versionLabel() const { return label.isEmpty() ? QStringLiteral("Version …") : label; }
    OrvaneSnackbarQueue *messages() const { return queue; }
    void setMessages(OrvaneSnackbarQueue *messages);
    void setVersionSource(VersionSource source) { versionSource = std::move(source); }

    // When the line is first shown: unlocked as test builds are, and the version read.
    Q_INVOKABLE void start();
    Q_INVOKABLE void versionTap();
    Q_INVOKABLE void setTestBuilds(bool on);

    // "2 more taps…", "1 more tap…".
    static QString remainingMessage(int remaining);

signals:
    void tapsChanged();
    void unlockedChanged();
    void versionLabelChanged();
    void messagesChanged();
    // Unlocked by the last tap: the sheet scrolls the switch into view.
    void unlockedByTaps();

private:
    void say(const QString &text);
    void setLabel(const QString &text);

    int needed = 5;
    int count = 0;
    bool open = false;
    QString label;
    QPointer<OrvaneSnackbarQueue> queue;
    VersionSource versionSource;
};
