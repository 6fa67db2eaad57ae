#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <qqmlintegration.h>

// What the update banner shows, decided from the update service: nothing while up to date, the bar
// (blue, or red with the failure and "Retry") while an update is available, and instead of the bar the
// "Update required" dialog, opened once, when the running build must be updated. A dialog whose update
// failed says why and offers "Retry" and "Quit", so nobody is left in front of a dialog that cannot
// be left and cannot succeed.
class UpdateBannerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool barShown READ barShown NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QColor colour READ colour NOTIFY changed)
    Q_PROPERTY(QString iconName READ iconName NOTIFY changed)
    // "Update", "Retry", or empty while a download runs (no second download from here).
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
    // The dialog's line while downloading: "Downloading… 42%".
    Q_PROPERTY(QString dialogProgressText READ dialogProgressText NOTIFY changed)
    // Why the last update from the dialog failed, or empty; with it the dialog offers "Retry"
    // (actionLabel) and "Quit".
    Q_PROPERTY(QString dialogError READ dialogError NOTIFY changed)
    Q_PROPERTY(bool quitOffered READ quitOffered NOTIFY changed)
    Q_PROPERTY(QString quitLabel READ quitLabelText CONSTANT)
    Q_PROPERTY(bool dialogShowing READ dialogShowing NOTIFY dialogShowingChanged)
    Q_PROPERTY(QString requiredTitle READ requiredTitleText CONSTANT)
    Q_PROPERTY(QString requiredText READ requiredTextText CONSTANT)
public:
    static inline const QString availableText = QStringLiteral("A new version is available to install.");
    static inline const QString requiredTitle = QStringLiteral("Update required");
    QString requiredTitleText() const { return requiredTitle; }
    static inline const QString requiredText =
        QStringLiteral("This version is no longer supported. Please update to continue.");
    QString requiredTextText() const { return requiredText; }
    static inline const QString quitLabel = QStringLiteral("Quit");
    QString quitLabelText() const { return quitLabel; }

    explicit UpdateBannerModel(QObject *parent = nullptr);

    bool barShown() const;
    bool hasError() const;
    QString message() const;
    QColor colour() const;
    QString iconName() const;
    QString actionLabel() const;
    bool downloading() const;
    QString percentText() const;
    QString dialogProgressText() const;
    QString dialogError() const;
    bool quitOffered() const;
    bool dialogShowing() const { return showingDialog; }

    // "50%": the fraction times 100, halves rounded away from zero.
    static QString percent(double fraction);

    Q_INVOKABLE void update();
    // Ends the program: the way out of the dialog when its update cannot be done.
    Q_INVOKABLE void quit();
    // The dialog went away (it offers no way to close it, but the window may).
    Q_INVOKABLE void dialogClosed();

signals:
    void changed();
    void dialogShowingChanged();
    // Open the "Update required" dialog; sent once for as long as it stays open.
    void openForcedDialog();

private:
    void rebuild();
    void maybeShowForcedDialog();
    bool showingDialog = false;
    bool dialogQueued = false;
};
