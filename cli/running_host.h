#pragma once

#include <QLockFile>
#include <QString>
#include <optional>

// The headless host of one settings folder: a lock file there names its process. It keeps a second host
// off the same settings, and lets the commands that change them say that a running one takes them up.
class RunningHost {
public:
    explicit RunningHost(const QString &settingsFolder);

    // Takes the folder for this process; false when another process holds it (its id in `holder`).
    bool claim(qint64 &holder);

    // The process of the host running on the folder, if any.
    static std::optional<qint64> find(const QString &settingsFolder);

private:
    static QString lockPath(const QString &settingsFolder);
    QLockFile lock;
};
