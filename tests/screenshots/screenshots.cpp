// Writes a PNG of every scene of uiScenes() (tests/support/ui_scenes.cpp) into a folder.
//   sendwick_screenshots [--all-modes] [--out DIR] [NAME...]
// NAME picks scenes whose name starts with it. A scene without its own look is shot in the light look,
// or in all four with --all-modes.
#include "theme_service.h"
#include "ui_scenes.h"

#include <QDir>
#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

// Turns the arguments into options and name prefixes, expands each chosen scene into one or more
// shots, and renders, grabs and saves them one after another. A shot pairs a scene whose look is
// fixed with its file name. A shot that gets no window or cannot be written is counted and the run
// goes on, so one failure does not cost the other pictures; QML warnings are printed but not
// counted.
Q_IMPORT_QML_PLUGIN(SendwickPlugin)
Q_IMPORT_QML_PLUGIN(OrvanePlugin)
Q_IMPORT_QML_PLUGIN(SendwickUpdaterPlugin)

int main(int argc, char *argv[]) {
    QGuiApplication::setApplicationName(QStringLiteral("Sendwick"));
    QGuiApplication::setApplicationVersion(QStringLiteral(SENDWICK_VERSION "+" SENDWICK_BUILD_NUMBER));
    QGuiApplication app(argc, argv);
    prepareUiScenes();

    // Read from the application object, which has already taken out the options Qt handles itself,
    // such as -platform.
    QStringList args = app.arguments().mid(1);
    bool allModes = false;
    QString out = QStringLiteral("screenshots");
    QStringList wanted;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--all-modes"))
            allModes = true;
        else if (args[i] == QLatin1String("--out") && i + 1 < args.size())
            out = args[++i];
        else
            wanted.append(args[i]);
    }
    QDir().mkpath(out);

    int failures = 0;
    for (const auto &scene : uiScenes()) {
        // With no names given, every scene is taken. The prefix "discover" would pick a scene
        // called "discover-empty".
        if (!wanted.isEmpty() && std::none_of(wanted.begin(), wanted.end(),
                                              [&](const QString &w) { return scene.name.startsWith(w); }))
            continue;
        QList<std::pair<UiScene, QString>> shots;
        // A scene's own look wins even with --all-modes, and its file keeps the plain scene name.
        if (scene.mode || !allModes) {
            UiScene fixed = scene;
            if (!fixed.mode)
                fixed.mode = OrvaneThemeMode::light;
            shots.append({fixed, scene.name});
        } else {
            for (auto mode : OrvaneThemeModeX::all()) {
                UiScene fixed = scene;
                fixed.mode = mode;
                // The look's name is added to the file name, or the shots of one scene would
                // overwrite each other.
                shots.append({fixed, scene.name + QLatin1Char('-') + OrvaneThemeModeX::name(mode)});
            }
        }
        for (const auto &[shot, file] : shots) {
            // Lives for one pass of the loop, so each scene is torn down before the next is built.
            UiSceneRun run(shot);
            if (!run.window()) {
                ++failures;
                continue;
            }
            const QString path = QDir(out).filePath(file + QStringLiteral(".png"));
            if (!run.window()->grabWindow().save(path)) {
                qWarning().noquote() << "Could not write" << path;
                ++failures;
                continue;
            }
            qInfo().noquote() << path
                              << (run.warnings().isEmpty()
                                      ? QString()
                                      : QStringLiteral("(%1 warnings)").arg(run.warnings().size()));
        }
    }
    return failures == 0 ? 0 : 1;
}
