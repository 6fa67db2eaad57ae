/*
 * Builds the about footer's texts from settable names and a version that arrives asynchronously.
 * loadVersion starts a timer and the version source side by side; both end in settle, where the
 * first to arrive decides and the other is ignored. Until then the version texts are empty, and
 * afterwards they no longer change. Answers from the source and the URL launcher reach the object
 * through a QPointer, since they may come after it is destroyed.
 */
#include "about_footer.h"

#include "snackbar_queue.h"
#include "url_launcher.h"

#include <QCoreApplication>
#include <QDate>
#include <QTimer>
#include <QUrlQuery>

OrvaneAboutInfo::OrvaneAboutInfo(QObject *parent)
    : QObject(parent), year(QDate::currentDate().year()),
      source([]() -> QCoro::Task<QString> { co_return QCoreApplication::applicationVersion(); }),
      openUrl(&OrvaneUrlLauncher::open) {}

void OrvaneAboutInfo::setAppName(const QString &name) {
    if (name == app)
        return;
    app = name;
    emit textsChanged();
}

void OrvaneAboutInfo::setSupportEmail(const QString &address) {
    if (address == email)
        return;
    email = address;
    emit textsChanged();
}

void OrvaneAboutInfo::setCompanyName(const QString &name) {
    if (name == company)
        return;
    company = name;
    emit textsChanged();
}

void OrvaneAboutInfo::setMessages(OrvaneSnackbarQueue *queue) {
    if (queue == messageQueue)
        return;
    messageQueue = queue;
    emit textsChanged();
}

QString OrvaneAboutInfo::rightsNotice() const {
    return QStringLiteral("© %1 %2. All rights reserved.").arg(year).arg(company);
}

QUrl OrvaneAboutInfo::mailUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(email);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), app + QStringLiteral(" — Support"));
    url.setQuery(query);
    return url;
}

QString OrvaneAboutInfo::versionLine(const QString &version, const QString &build) {
    // A build number without a version is dropped too: "" with "18" gives an empty line.
    if (version.isEmpty())
        return {};
    QString line = QStringLiteral("Version ") + version;
    if (!build.isEmpty())
        line += QStringLiteral("  •  Build ") + build;
    return line;
}

QString OrvaneAboutInfo::compactVersionLine() const {
    // An empty versionText can't tell loading from a finished load without a result, so settled
    // decides.
    if (!settled)
        return QStringLiteral("Version …");
    if (versionText.isEmpty())
        return QStringLiteral("Version");
    if (buildText.isEmpty())
        return QStringLiteral("Version ") + versionText;
    return QStringLiteral("Version %1 (Build %2)").arg(versionText, buildText);
}

// Cuts at the first plus only, so "1.0+18+a" gives "1.0" and "18+a"; without a plus the whole
// trimmed text is the version and the build is empty.
std::pair<QString, QString> OrvaneAboutInfo::splitProductVersion(const QString &productVersion) {
    const QString text = productVersion.trimmed();
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    if (plus < 0)
        return {text, {}};
    return {text.left(plus).trimmed(), text.mid(plus + 1).trimmed()};
}

// Must come before the first loadVersion, which copies the source and arms the timer with this
// wait.
void OrvaneAboutInfo::setVersionSource(VersionSource versionSource, std::chrono::milliseconds limit) {
    source = std::move(versionSource);
    wait = limit;
}

void OrvaneAboutInfo::loadVersion() {
    if (loadStarted)
        return;
    loadStarted = true;
    // The timer belongs to this object, so it never fires once the footer has gone.
    QTimer::singleShot(wait, this, [this] { settle({}); });
    QPointer<OrvaneAboutInfo> self(this);
    // The source may be a coroutine lambda whose captures live in the function object: keep a copy alive
    // until it answers, even if this footer goes first.
    auto running = std::make_shared<VersionSource>(source);
    (*running)().then(
        [self, running](const QString &productVersion) {
            if (self)
                self->settle(productVersion);
        },
        [self, running](const std::exception &) {
            if (self)
                self->settle({});
        });
}

void OrvaneAboutInfo::settle(const QString &productVersion) {
    if (settled)
        return;
    // Set before the signal, so a handler that reads compactVersionLine no longer gets the loading
    // text.
    settled = true;
    const auto [version, build] = splitProductVersion(productVersion);
    versionText = version;
    buildText = build;
    emit versionChanged();
}

void OrvaneAboutInfo::emailSupport() {
    QPointer<OrvaneAboutInfo> self(this);
    // Kept alive until it answers, as the version source is.
    auto running = std::make_shared<UrlLauncher>(openUrl);
    // A refusal and an exception both end here; the queue is checked separately because it can be
    // destroyed before the footer.
    const auto failed = [self] {
        if (self && self->messageQueue)
            self->messageQueue->show(mailFailedMessage);
    };
    (*running)(mailUrl()).then(
        [failed, running](bool opened) {
            if (!opened)
                failed();
        },
        [failed, running](const std::exception &) { failed(); });
}
