/*
 * Adds 69 + 2 × 4 = 77 and any positive bottom height.
 */
#include "header_rules.h"

qreal OrvaneHeaderRules::preferredHeight(bool hasBottom, qreal bottomHeight) {
    const qreal header = rowHeight() + 2 * verticalSpace();
    return hasBottom ? header + qMax<qreal>(0, bottomHeight) : header;
}
