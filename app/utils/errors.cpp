/*
 * Reduces any failure to one non-empty text for display.
 */
#include "errors.h"

QString AppError::shownText(const QString &raw) {
    static const QLatin1String prefix("Exception:");
    QString text = raw.trimmed();
    // Repeats for nested prefixes: "Exception: exception: disk full" becomes "disk full".
    while (text.startsWith(prefix, Qt::CaseInsensitive))
        text = text.mid(prefix.size()).trimmed();
    return text.isEmpty() ? fallbackText() : text;
}

QString errorText(const std::exception_ptr &error) {
    if (!error)
        return AppError::fallbackText();
    try {
        // AppError derives from std::exception, so its handler has to come first.
        std::rethrow_exception(error);
    } catch (const AppError &e) {
        return e.text();
    } catch (const std::exception &e) {
        return AppError::shownText(QString::fromUtf8(e.what()));
    } catch (...) {
        return AppError::fallbackText();
    }
}
