#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <qqmlintegration.h>

// The folder picker of "Add folder": one folder is open, its subfolders listed first and its files after
// them (shown, not choosable, so the person sees what sharing the folder would offer). The folder to share
// is the selected subfolder or, with none selected, the open folder itself, so opening a folder and
// confirming shares it. A typed path opens that folder or says why it can't.
class FolderPickerModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString folder READ folder NOTIFY folderChanged)
    Q_PROPERTY(bool canGoUp READ canGoUp NOTIFY folderChanged)
    Q_PROPERTY(QString moreText READ moreText NOTIFY folderChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY folderChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectionChanged)
    Q_PROPERTY(QString target READ target NOTIFY selectionChanged)
    Q_PROPERTY(QString targetName READ targetName NOTIFY selectionChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY selectionChanged)
    Q_PROPERTY(QString pathError READ pathError NOTIFY pathErrorChanged)
    // Asked before sharing the target when it is a home folder or holds hidden folders; empty otherwise.
    Q_PROPERTY(QString shareQuestion READ shareQuestion NOTIFY selectionChanged)
public:
    enum Role { NameRole = Qt::UserRole + 1, PathRole, IsFolderRole };
    // Files are listed up to this many; folders always all, since they are what is chosen.
    static constexpr int fileRowLimit = 500;

    explicit FolderPickerModel(QObject *parent = nullptr);

    QString folder() const { return openFolder; }
    bool canGoUp() const;
    QString moreText() const;
    QString emptyText() const;
    int selectedRow() const { return selected; }
    QString target() const;
    QString targetName() const;
    bool canShare() const { return !target().isEmpty(); }
    QString pathError() const { return error; }
    QString shareQuestion() const { return shareQuestionFor(target()); }
    // What sharing `folder` would offer that the person may not expect: all of a home folder, or the
    // hidden folders in it (where programs keep settings and keys, ~/.ssh among them).
    static QString shareQuestionFor(const QString &folder);
    // The folders the system names for pictures and documents, in that order (XDG user folders on
    // Linux); the picker opens beside the first that exists. Replaceable for tests.
    void setNamedFolders(QStringList folders) { named = std::move(folders); }
    static QStringList systemNamedFolders();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Opens the picker's first folder: the parent of the folder shared last when it still exists,
    // otherwise beside the system's pictures (or documents) folder with that one selected, otherwise
    // the home folder.
    Q_INVOKABLE void start(const QString &lastShared = {});
    // Opens `folder` itself (the one last chosen), or the home folder when it cannot be read.
    Q_INVOKABLE void startIn(const QString &folder);
    // Opens `path` (absolute); false when it is not a folder that can be read, and nothing changes.
    Q_INVOKABLE bool open(const QString &path);
    // Opens the folder on `row` (double-click, Enter); files do nothing.
    Q_INVOKABLE void activate(int row);
    // Selects the folder on `row`; -1, or a file's row, selects nothing.
    Q_INVOKABLE void select(int row);
    // Moves the selection to the next (`step` 1) or previous (-1) folder row.
    Q_INVOKABLE void moveSelection(int step);
    Q_INVOKABLE void goUp();
    // Opens a typed path: absolute, "~" for the home folder, or relative to the open folder. A path
    // that can't be opened leaves everything as it is and sets `pathError`.
    Q_INVOKABLE bool goTo(const QString &typed);
    Q_INVOKABLE void clearPathError();

    // What `goTo` opens for `typed` seen from `base`, or the message shown instead.
    struct Resolved {
        QString path;
        QString error;
    };
    static Resolved resolve(const QString &typed, const QString &base);

signals:
    void folderChanged();
    void selectionChanged();
    void pathErrorChanged();

private:
    struct Entry {
        QString name;
        QString path;
        bool isFolder = false;
    };
    void setError(const QString &text);

    QString openFolder;
    QList<Entry> entries;
    int hiddenFiles = 0;
    int selected = -1;
    QString error;
    QStringList named = systemNamedFolders();
};
