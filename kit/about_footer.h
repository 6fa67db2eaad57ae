#pragma once

#include "snackbar_queue.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <qqmlintegration.h>

// What the about footer shows and does: the program's version and build number (read from the
// program, at most 3 seconds' wait), the rights notice with the year of the day the footer is built,
// and the support mail link.
class OrvaneAboutInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString appName READ appName WRITE setAppName NOTIFY textsChanged)
    Q_PROPERTY(QString supportEmail READ supportEmail WRITE setSupportEmail NOTIFY textsChanged)
    Q_PROPERTY(QString companyName READ companyName WRITE setCompanyName NOTIFY textsChanged)
    // Where "Could not open email client" goes; the window's transient messages.
    Q_PROPERTY(OrvaneSnackbarQueue *messages READ messages WRITE setMessages NOTIFY textsChanged)
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(QString buildNumber READ buildNumber NOTIFY versionChanged)
    // Empty while the version is unknown: the footer then leaves the line out.
    Q_PROPERTY(QString versionLine READ versionLine NOTIFY versionChanged)
    // The same facts on one short line: "Version 1.0.1 (Build 18)"; "Version …" while loading and
    // "Version" when the program could not tell.
    Q_PROPERTY(QString compactVersionLine READ compactVersionLine NOTIFY versionChanged)
    Q_PROPERTY(QString rightsNotice READ rightsNotice NOTIFY textsChanged)
    Q_PROPERTY(QUrl mailUrl READ mailUrl NOTIFY textsChanged)
public:
    static constexpr std::chrono::milliseconds versionWait{3000};
    static inline const QString mailFailedMessage = QStringLiteral("Could not open email client");

    // Gives the program's version information ("1.0.1+18": version, "+", build number).
    using VersionSource = std::function<QCoro::Task<QString>()>;
    // Resolves to whether a program took the URL.
    using UrlLauncher = std::function<QCoro::Task<bool>(QUrl)>;

    explicit OrvaneAboutInfo(QObject *parent = nullptr);

    QString appName() const { return app; }
    void setAppName(const QString &name);
    QString supportEmail() const { return email; }
    void setSupportEmail(const QString &address);
    QString companyName() const { return company; }
    void setCompanyName(const QString &name);
    OrvaneSnackbarQueue *messages() const { return messageQueue; }
    void setMessages(OrvaneSnackbarQueue *queue);

    QString version() const { return versionText; }
    QString buildNumber() const { return buildText; }
    QString versionLine() const { return versionLine(versionText, buildText); }
    QString compactVersionLine() const;
    QString rightsNotice() const;
    QUrl mailUrl() const;

    // Asks for the version once; the answer (or its absence after the wait) fills the version line.
    Q_INVOKABLE void loadVersion();
    // Opens the mail program on a message to the support address.
    Q_INVOKABLE void emailSupport();

    // Replacements for tests: where the version comes from, how long to wait, how URLs are opened.
    void setVersionSource(VersionSource source, std::chrono::milliseconds wait = versionWait);
    void setUrlLauncher(UrlLauncher launcher) { openUrl = std::move(launcher); }

    static QString versionLine(const QString &version, const QString &build);
    // The part before "+" is the version, the part after it the build number.
    static std::pair<QString, QString> splitProductVersion(const QString &productVersion);

signals:
    void textsChanged();
    void versionChanged();

private:
    void settle(const QString &productVersion);

    QString app, email, company;
    QPointer<OrvaneSnackbarQueue> messageQueue;
    QString versionText, buildText;
    int year;
    bool loadStarted = false;
    bool settled = false;
    VersionSource source;
    std::chrono::milliseconds wait = versionWait;
    UrlLauncher openUrl;
};
