#pragma once

#include <QString>

// Byte count for people: "512 B", "1.5 KB", "10 KB", "1.0 MB"; stays in "TB" beyond terabytes.
QString humanSize(qint64 bytes);
