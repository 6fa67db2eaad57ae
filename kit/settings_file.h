#pragma once

#include <QString>

// QSettings only reports that a write failed; trying the same write tells why (read-only, disk full, ...).
QString orvaneWriteFailureReason(const QString &file);
