#include "file_index.h"

// Placeholder until the scanning index lands.
FileIndex::FileIndex(QObject *parent) : QObject(parent) {}
FileIndex::~FileIndex() = default;
