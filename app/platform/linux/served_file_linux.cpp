#include "platform/served_file.h"

#include <QFile>
#include <QList>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> kernelResolution{true};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd; }
    // Keeps errno: descriptors are closed on the way out of failures that report through it.
    void reset(int other = -1) {
        if (fd >= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
        fd = other;
    }
    int release() {
        const int released = fd;
        fd = -1;
        return released;
    }

private:
    int fd;
};

// Saves errno across the closing of descriptors on the way out.
int fail(int error) {
    errno = error;
    return -1;
}

bool isPlainName(const QByteArray &name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('\0');
}

// One name at a time from `root`, each opened without following a link: no link can stand on the way, and
// no name can lead out. ELOOP for a link, EXDEV for a name that isn't a plain one.
int walkBeneath(int root, const QByteArray &relative, int flags) {
    const QList<QByteArray> names = relative.split('/');
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
        return -1;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray &name = names[i];
        if (!isPlainName(name))
            return fail(EXDEV);
        // O_PATH with O_NOFOLLOW opens a link itself, so that it can be told from a missing directory.
        Descriptor step(::openat(current.get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (step.get() < 0)
            return -1;
        struct stat st {};
        if (::fstat(step.get(), &st) != 0)
            return -1;
        if (S_ISLNK(st.st_mode))
            return fail(ELOOP);
        const bool last = i == names.size() - 1;
        if (!last) {
            if (!S_ISDIR(st.st_mode))
                return fail(ENOTDIR);
            current.reset(step.release());
            continue;
        }
        if (flags & O_DIRECTORY) // only ever asked together with O_PATH
            return S_ISDIR(st.st_mode) ? step.release() : fail(ENOTDIR);
        // Opened once more by name for the access wanted; a link swapped in meanwhile still fails (ELOOP).
        return ::openat(current.get(), name.constData(), flags | O_NOFOLLOW | O_CLOEXEC);
    }
    return fail(EXDEV);
}

int openatBeneath(int root, const QByteArray &relative, int flags) {
    if (kernelResolution.load(std::memory_order_relaxed)) {
        open_how how{};
        // No O_NOFOLLOW: with O_PATH it would open a link at the end as itself instead of refusing it.
        how.flags = quint64(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const long fd = ::syscall(SYS_openat2, root, relative.constData(), &how, sizeof how);
            if (fd >= 0)
                return int(fd);
            // EAGAIN: a rename raced with the resolution; EPERM: some sandboxes refuse unknown system calls.
            if (errno == EAGAIN)
                continue;
            if (errno != ENOSYS && errno != EPERM)
                return -1;
            break;
        }
        if (errno == EAGAIN)
            return -1;
    }
    return walkBeneath(root, relative, flags);
}

bool isAbsence(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// Refusals caused by a link or a way out are answered like a file that is gone.
bool isRefusal(int error) {
    return error == ELOOP || error == EXDEV;
}

int openFolder(const QString &folder) {
    // The shared folder itself is what the user chose, a link or not.
    return ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

void ServedFile::setKernelResolution(bool enabled) {
    kernelResolution.store(enabled);
}

// Non-blocking so that a pipe put where a file was can never stall the caller; it is refused below.
ServedFile ServedFile::openBeneath(const QString &folder, const QString &relativePath) {
    ServedFile file;
    const Descriptor root(openFolder(folder));
    if (root.get() < 0) {
        file.state = isAbsence(errno) ? Status::missing : Status::failed;
        return file;
    }
    Descriptor fd(
        openatBeneath(root.get(), QFile::encodeName(relativePath), O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        file.state = (isAbsence(errno) || isRefusal(errno)) ? Status::missing : Status::failed;
        return file;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        file.state = Status::failed;
        return file;
    }
    if (!S_ISREG(st.st_mode))
        return file;
    file.state = Status::opened;
    file.fd = fd.release();
    file.bytes = st.st_size;
    file.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return file;
}

ServedFile::Removal ServedFile::removeBeneath(const QString &folder, const QString &relativePath) {
    const Descriptor root(openFolder(folder));
    if (root.get() < 0)
        return isAbsence(errno) ? Removal::absent : Removal::declined;
    const QByteArray relative = QFile::encodeName(relativePath);
    const qsizetype slash = relative.lastIndexOf('/');
    const QByteArray name = relative.mid(slash + 1);
    if (!isPlainName(name))
        return Removal::declined;
    Descriptor parent(slash < 0 ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)
                                : openatBeneath(root.get(), relative.left(slash), O_PATH | O_DIRECTORY));
    if (parent.get() < 0)
        return isAbsence(errno) ? Removal::absent : Removal::declined;
    // unlinkat never follows the last name: a link there is removed itself.
    if (::unlinkat(parent.get(), name.constData(), 0) == 0)
        return Removal::removed;
    struct stat st {};
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return isAbsence(errno) ? Removal::absent : Removal::declined;
    // A directory where the file was counts as no file.
    return S_ISDIR(st.st_mode) ? Removal::absent : Removal::declined;
}

void ServedFile::closeDescriptor(int fd) {
    ::close(fd);
}
