#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

// Release checks. Start-up starts it without waiting; until the checker is built it has nothing to report.
class UpdateService : public QObject {
    Q_OBJECT
public:
    static UpdateService *instance();
    QCoro::Task<void> init();

private:
    using QObject::QObject;
};
