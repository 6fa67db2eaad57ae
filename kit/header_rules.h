#pragma once

#include <QObject>
#include <qqmlintegration.h>

// The measures of the branded header. The header is one row of 69 with 4 above and 4 below, so it
// asks for 77 plus whatever sits under the row.
class OrvaneHeaderRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(qreal rowHeight READ rowHeight CONSTANT)
    Q_PROPERTY(qreal verticalSpace READ verticalSpace CONSTANT)
    Q_PROPERTY(qreal rightSpace READ rightSpace CONSTANT)
    Q_PROPERTY(qreal logoSize READ logoSize CONSTANT)
    Q_PROPERTY(qreal logoGap READ logoGap CONSTANT)
    Q_PROPERTY(int titleSize READ titleSize CONSTANT)
    Q_PROPERTY(int subtitleSize READ subtitleSize CONSTANT)
    Q_PROPERTY(qreal subtitleOpacity READ subtitleOpacity CONSTANT)
public:
    using QObject::QObject;

    static qreal rowHeight() { return 69; }
    static qreal verticalSpace() { return 4; }
    static qreal rightSpace() { return 4; }
    static qreal logoSize() { return 44; }
    static qreal logoGap() { return 10; }
    static int titleSize() { return 17; }
    static int subtitleSize() { return 11; }
    static qreal subtitleOpacity() { return 0.75; }

    // 77, plus the preferred height of the part below the row when there is one.
    Q_INVOKABLE static qreal preferredHeight(bool hasBottom, qreal bottomHeight);
    // A back button only makes sense where there is a screen to go back to.
    Q_INVOKABLE static bool backVisible(bool showBack, bool canClose) { return showBack && canClose; }
    // The back button brings its own margin; without it the row keeps 8 at the left.
    Q_INVOKABLE static qreal leftSpace(bool backShown) { return backShown ? 0 : 8; }
};
