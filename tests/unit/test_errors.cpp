// The one error vocabulary: every failure the program raises is an AppError, and errorText gives the
// words a person is shown for any failure, never starting with "Exception:".
#include "utils/errors.h"

#include <QTest>

// Lets an exception_ptr be stored in a QVariant, which the test data table and QFETCH need.
Q_DECLARE_METATYPE(std::exception_ptr)

class ErrorsTest : public QObject {
    Q_OBJECT

private slots:
    void errorText_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("text");
        // Takes the error by its own type. A parameter of type AppError would slice the derived
        // kinds before they are stored.
        const auto of = [](auto error) { return std::make_exception_ptr(error); };
        const QString fallback = QStringLiteral("Something went wrong");
        QTest::newRow("app error") << of(AppError("Host is offline.")) << "Host is offline.";
        QTest::newRow("pairing") << of(PairException("Incorrect PIN.", 30)) << "Incorrect PIN.";
        QTest::newRow("token refused")
            << of(TokenRefused("Pairing expired — re-pair.")) << "Pairing expired — re-pair.";
        QTest::newRow("proof") << of(ProofError("Not the device you paired with."))
                               << "Not the device you paired with.";
        QTest::newRow("network") << of(NetworkError(1, "Connection refused")) << "Connection refused";
        QTest::newRow("file system") << of(FileSystemError("Cannot write /x")) << "Cannot write /x";
        QTest::newRow("foreign, with words") << of(std::runtime_error("disk full")) << "disk full";
        QTest::newRow("prefixed app error") << of(AppError("Exception: Bad request")) << "Bad request";
        // Prefixes are stripped repeatedly, in upper or lower case, with the spaces around them:
        // first "exception:", then "Exception:", which leaves "Timed out".
        QTest::newRow("prefixed twice, spaced")
            << of(NetworkError(2, "  exception:Exception:  Timed out ")) << "Timed out";
        QTest::newRow("prefixed foreign") << of(std::runtime_error("Exception: boom")) << "boom";
        // The fallback is chosen after stripping, so a text that was nothing but prefix gets it
        // too.
        QTest::newRow("prefix only") << of(AppError("Exception:")) << fallback;
        QTest::newRow("empty app error") << of(AppError("")) << fallback;
        QTest::newRow("empty foreign") << of(std::runtime_error("")) << fallback;
        // An int has no words to show and isn't caught as std::exception.
        QTest::newRow("not an exception") << std::make_exception_ptr(42) << fallback;
        // A null pointer must be recognised before any rethrow, since rethrowing it is undefined.
        QTest::newRow("no failure") << std::exception_ptr() << fallback;
        // Stripping stops at the first text that isn't the prefix: "Exception list" has no colon
        // right after the word, and the one at the end isn't leading.
        QTest::newRow("the word inside stays")
            << of(AppError("Exception: Exception list unreadable: Exception:"))
            << "Exception list unreadable: Exception:";
    }
    void errorText() {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, text);
        // The leading colons are needed because this slot has the same name and hides the free
        // function.
        QCOMPARE(::errorText(error), text);
        QVERIFY(!::errorText(error).startsWith(QStringLiteral("Exception:"), Qt::CaseInsensitive));
    }

    // Whoever catches the common type gets every failure of the program with its words and kind.
    void everyFailureIsAnAppError() {
        try {
            throw NetworkError(7, QStringLiteral("Host unreachable"));
        } catch (const AppError &e) {
            QCOMPARE(e.text(), QStringLiteral("Host unreachable"));
            // Catching by reference keeps the real type. The cast would throw bad_cast if the
            // error were of another kind.
            QCOMPARE(dynamic_cast<const NetworkError &>(e).code(), 7);
        }
        try {
            throw FileSystemError(QStringLiteral("Exception: Cannot read /y"));
        } catch (const AppError &e) {
            // text() is stripped for display, while message() keeps the prefix.
            QCOMPARE(e.text(), QStringLiteral("Cannot read /y"));
            QCOMPARE(e.message(), QStringLiteral("Exception: Cannot read /y")); // as raised, for logs
        }
    }
};

QTEST_GUILESS_MAIN(ErrorsTest)
#include "test_errors.moc"
