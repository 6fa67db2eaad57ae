#pragma once

#include "models/monitored_folder.h"
#include "models/shared_file.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>

// What this host shares: the ordered monitored folders and one SharedFile per file found in them,
// kept current by a directory watcher. `changed` is emitted whenever what is shared may have changed.
class FileIndex : public QObject {
    Q_OBJECT
public:
    explicit FileIndex(QObject *parent = nullptr);
    ~FileIndex() override;

    int maxAgeDays = 0; // 0 or less: no limit

    QCoro::Task<void> setFolders(QList<MonitoredFolder> folders);
    QCoro::Task<void> addFolder(MonitoredFolder folder);
    QCoro::Task<void> removeFolder(QString path);
    QCoro::Task<void> setExclusions(QString path, QStringList excludedSubdirs);
    QCoro::Task<void> refresh();

    QList<MonitoredFolder> folders() const;
    // All entries sorted by display path without regard to case.
    QList<SharedFile> files() const;
    int fileCount() const;
    std::optional<SharedFile> fileById(const QString &id) const;
    void removeFile(const QString &id);
    QCoro::Task<QStringList> listSubdirs(QString path);
    void dispose();

signals:
    void changed();

private:
    // Implementation details belong to the file index's own source.
};
