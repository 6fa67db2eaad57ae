#include "update_service.h"

UpdateService *UpdateService::instance() {
    static UpdateService *service = new UpdateService();
    return service;
}

QCoro::Task<void> UpdateService::init() { co_return; }
