#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <qqmlintegration.h>

// One entry of a help sheet.
struct HelpTopic {
    QString title;
    QString body;
};

// A help sheet: its title and its topics in order.
struct HelpSheetText {
    QString title;
    QList<HelpTopic> topics;
};

// Every help sheet of the program, and what the about footer at the end of each shows. QML sees each
// sheet as {title, topics: [{title, body}]}.
class HelpTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantMap receiving READ receivingSheet CONSTANT)
    Q_PROPERTY(QVariantMap browsing READ browsingSheet CONSTANT)
    Q_PROPERTY(QVariantMap sharing READ sharingSheet CONSTANT)
    Q_PROPERTY(QVariantMap excluding READ excludingSheet CONSTANT)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString companyName READ companyName CONSTANT)
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
public:
    using QObject::QObject;

    // Opened from the discover screen, the browse page, the host dashboard and the exclusions screen.
    static HelpSheetText receiving();
    static HelpSheetText browsing();
    static HelpSheetText sharing();
    static HelpSheetText excluding();

    static QString appName() { return QStringLiteral("Sendwick"); }
    static QString companyName() { return QStringLiteral("Orvane App Development"); }
    // A setting of the build (SENDWICK_SUPPORT_EMAIL).
    static QString supportEmail() { return QStringLiteral(SENDWICK_SUPPORT_EMAIL); }

    static QVariantMap toVariant(const HelpSheetText &sheet);

private:
    static QVariantMap receivingSheet() { return toVariant(receiving()); }
    static QVariantMap browsingSheet() { return toVariant(browsing()); }
    static QVariantMap sharingSheet() { return toVariant(sharing()); }
    static QVariantMap excludingSheet() { return toVariant(excluding()); }
};
