#pragma once

#include "models/shared_file.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

// The receiving side of the host API. Every operation takes the base URL chosen by the caller (LAN or
// relay); statuses become errors with messages for people (utils/errors.h), network failures pass on
// as NetworkError.
class ClientService : public QObject {
    Q_OBJECT
public:
    using Progress = std::function<void(double)>;

    static constexpr std::chrono::milliseconds pairTimeout{15000};
    static constexpr std::chrono::milliseconds deleteTimeout{120000};

    explicit ClientService(QObject *parent = nullptr);
    ~ClientService() override;

    QCoro::Task<QString> pair(QString baseUrl, QString pin, QString deviceId, QString deviceName);
    QCoro::Task<QList<SharedFile>> listFiles(QString baseUrl, QString token,
                                             std::chrono::milliseconds timeout);
    // Streams the body into `destination`. The bytes go to a temporary file beside it that takes the
    // final name only when the whole body has arrived, so a failed download never leaves a partial file
    // under that name.
    QCoro::Task<void> download(QString baseUrl, QString token, SharedFile file, QString destination,
                               Progress onProgress = {});
    QCoro::Task<void> deleteOnHost(QString baseUrl, QString token, QString fileId);
    // The image bytes of "/thumbnail/<id>"; used by the browse screen's picture loader.
    QCoro::Task<QByteArray> thumbnail(QString baseUrl, QString token, QString fileId,
                                      std::chrono::milliseconds timeout);

    QNetworkAccessManager *network() const { return nam.get(); }
    void dispose();

private:
    QNetworkAccessManager *manager() const;
    QNetworkRequest request(const QString &baseUrl, const QString &path, const QString &token) const;
    std::unique_ptr<QNetworkAccessManager> nam;
};
