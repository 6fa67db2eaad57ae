#pragma once

#include <QFile>
#include <QString>

// A file written beside its destination that takes the destination's name, in one step, only when it is
// committed; until then, and whenever it is dropped, the destination is untouched and the part goes.
//
// Unlike QSaveFile it does not wait for the disk at each commit: a run of small downloads would spend
// most of its time there. Whoever records that the file arrived flushes the volume first
// (FileSystem::flushVolume), so no record outlives a power cut that the file it names did not.
class PartFile {
public:
    explicit PartFile(QString destination);
    ~PartFile();
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    bool open();
    bool write(const QByteArray &bytes);
    // Gives the part the destination's name, replacing what is there.
    bool commit();
    void cancel();
    QString errorString() const { return error; }

private:
    QString destination;
    QFile part;
    QString error;
};
