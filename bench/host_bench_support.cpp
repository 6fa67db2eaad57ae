#include "host_bench_support.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace bench {

QByteArray writePatternFile(const QString &path, qint64 size) {
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        say(QStringLiteral("cannot write ") + path);
        std::exit(1);
    }
    for (qint64 written = 0; written < size;) {
        // Vary each block a little so that no two are alike.
        block[0] = char(written >> 20);
        const qint64 n = std::min<qint64>(block.size(), size - written);
        file.write(block.constData(), n);
        hash.addData(QByteArrayView(block.constData(), n));
        written += n;
    }
    file.close();
    return hash.result();
}

} // namespace bench
