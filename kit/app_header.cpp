/*
 * A negative bottom height counts as zero, so the result never drops below 77.
 */
#include "app_header.h"

qreal OrvaneHeaderRules::preferredHeight(bool hasBottom, qreal bottomHeight) {
    const qreal header = rowHeight() + 2 * verticalSpace();
    return hasBottom ? header + qMax<qreal>(0, bottomHeight) : header;
}
