/*
 * Holds the wording of the four help sheets and turns a sheet into the nested maps QML reads. Each
 * sheet function builds its title and topics afresh on every call, and toVariant() converts the
 * result for the properties of the class. Those properties are declared CONSTANT, so a text must
 * not depend on anything that changes while the program runs. The one part that varies, the name
 * of the sign-in switch, is settled when the program is compiled.
 */
#include "help_texts.h"

#include <QVariantList>

// The texts are quoted whole; some use curly quotation marks and some straight ones, on purpose.

HelpSheetText HelpTexts::receiving() {
    // The braces fill HelpSheetText by position: the sheet's title first, then its topics, each a
    // title followed by a body. Swapping two strings still compiles, as both are QString. The
    // pieces of a body are joined without a separator, so each one that is continued must end with
    // its own space.
    return {
        QStringLiteral("Receiving files"),
        {
            {QStringLiteral("Finding devices"),
             QStringLiteral("Devices sharing on the same network appear automatically. Pull the refresh "
                            "action to rescan.")},
            {QStringLiteral("Pairing"),
             QStringLiteral("Tap a device and enter the 6-digit PIN shown on it. Once paired, it is "
                            "remembered for next time.")},
            {QStringLiteral("Over the internet"),
             QStringLiteral("A paired device that is off your network shows as “Available over the "
                            "internet” when a relay is set up. Tap it to browse as usual.")},
            {QStringLiteral("Download location"),
             QStringLiteral("Use the folder action to choose where downloads are saved. On phones and "
                            "tablets this is your Downloads folder (optionally a subfolder).")},
            {QStringLiteral("Auto-download"),
             QStringLiteral("From a paired device's menu, turn on \"Auto-download\" and pick a start "
                            "date/time. While the app is open, new files added after that time are fetched "
                            "automatically, about 10 seconds after they appear. A file already downloaded "
                            "is only fetched again if it changes.")},
        }};
}

HelpSheetText HelpTexts::browsing() {
    // The button name "Download (N)" is literal text here; no count is filled in. The icon colours
    // and menu names are likewise written out by hand, so a change to the browse page's look or
    // labels has to be repeated in these bodies.
    return {
        QStringLiteral("Browsing & downloading"),
        {
            {QStringLiteral("Browse, search & sort"),
             QStringLiteral("This lists every file the device is sharing, with thumbnails for photos and "
                            "videos. Search by name or path, and use the sort menu to order by newest, "
                            "oldest or name.")},
            {QStringLiteral("Download status"),
             QStringLiteral("The download icon shows progress: blue = queued, spinning = downloading, "
                            "green = done, red = failed (tap red to retry). Downloaded files stay ticked "
                            "when you come back, so you can see what you already have.")},
            {QStringLiteral("Preview"),
             QStringLiteral("Tap a photo to view it full-screen before deciding to download; pinch to zoom. "
                            "Download it from the preview if you want it.")},
            {QStringLiteral("Download"),
             QStringLiteral("Tap the download icon on a file. Progress is shown, and completed files are "
                            "ticked.")},
            {QStringLiteral("Download several at once"),
             QStringLiteral("Tap the select icon (or long-press a file) to tick multiple files, then use "
                            "“Download (N)”. “Select all” grabs everything in the current list.")},
            {QStringLiteral("Open a file"),
             QStringLiteral("After downloading, use the tick menu (or the snackbar) to open the file in its "
                            "default app, or open the folder that contains it.")},
            {QStringLiteral("Delete from host"),
             QStringLiteral("The tick menu also offers \"Delete from host\", which removes the original on "
                            "the sharing device (your downloaded copy is kept). On a phone host the owner "
                            "is asked to confirm on that device.")},
        }};
}

namespace {
// The sign-in switch in this platform's words (the dashboard's label).
QString signInSwitch() {
#ifdef Q_OS_WIN
    // A fragment, not a sentence: sharing() puts it between "begin automatically, and " and " to
    // launch at login.", which bring the spaces around it. On Windows the result reads: and on
    // Windows "Start automatically when Windows starts" to launch at login.
    return QStringLiteral("on Windows \"Start automatically when Windows starts\"");
#else
    // On the other platforms the same sentence reads: and "Start automatically when you sign in"
    // to launch at login. The quoted label has to stay the same as the one on the dashboard, or
    // readers will look for a switch that isn't there.
    return QStringLiteral("\"Start automatically when you sign in\"");
#endif
}
} // namespace

HelpSheetText HelpTexts::sharing() {
    // The first body is the only one put together from parts at run time, with signInSwitch() in
    // the middle; the others are single literals. Figures such as the 6-digit PIN and the 7, 30,
    // 90 or 365 days are plain text and not read from any constant, so they must be edited here
    // when the behaviour changes.
    return {
        QStringLiteral("Sharing files"),
        {
            {QStringLiteral("Sharing on/off"),
             QStringLiteral("Use the switch to start or stop sharing. While on, this device is discoverable "
                            "on your local network and shows a pairing PIN. On a phone/tablet a \"Sharing "
                            "files\" notification appears and keeps sharing working with the screen off or "
                            "the app in the background (closing the app from recents stops it). Turn on "
                            "\"Start sharing when the app opens\" to begin automatically, and ") +
                 signInSwitch() + QStringLiteral(" to launch at login.")},
            {QStringLiteral("Add a folder / album"),
             QStringLiteral("On a computer, choose any folder to share. On a phone or tablet, \"Add album\" "
                            "lists your photo/video albums (Camera, Screenshots, WhatsApp, …) with counts — "
                            "tick the ones to share. The list under each shows exactly what is being "
                            "shared.")},
            {QStringLiteral("Pairing PIN"),
             QStringLiteral("Other devices must enter this 6-digit PIN once to pair. Regenerating the PIN "
                            "unpairs all devices, which then need to pair again. To unpair just one, press "
                            "\"Remove\" beside it under \"Paired devices\".")},
            {QStringLiteral("Address"),
             QStringLiteral("While sharing, the card shows the address other devices use to reach this one. "
                            "If this computer has virtual network adapters (WSL, Docker, a VPN) the app "
                            "skips those and shows your real Wi-Fi or Ethernet address. Use the refresh "
                            "button in the header if you change network and the address looks wrong.")},
            {QStringLiteral("Exclude subfolders"),
             QStringLiteral("Open a folder to hide specific subfolders from other devices. Excluding a "
                            "folder also hides everything inside it.")},
            {QStringLiteral("Internet access"),
             QStringLiteral("Optional. With a relay configured, turn this on to let your paired devices "
                            "reach this one when they are away from your Wi-Fi.")},
            {QStringLiteral("Only share recent files"),
             QStringLiteral("From the settings menu you can limit sharing to files added in the last 7, 30, "
                            "90 or 365 days — handy for hiding old files.")},
            {QStringLiteral("Sharing history"),
             QStringLiteral("The settings menu has a \"Sharing history\" audit view — every file downloaded, "
                            "to which device and when. Files aren't re-sent to a device that already has "
                            "them unless the file changes.")},
        }};
}

HelpSheetText HelpTexts::excluding() {
    // Describes what ExclusionsModel does: a tick covers everything below the subfolder, and ticks
    // are only handed on when the user saves.
    return {
        QStringLiteral("Excluding subfolders"),
        {
            {QStringLiteral("Hiding subfolders"),
             QStringLiteral("Tick any subfolder to hide it, and everything inside it, from other devices. "
                            "Untick to share it again.")},
            {QStringLiteral("Saving"),
             QStringLiteral("Changes take effect when you tap Save; the shared file list updates "
                            "immediately.")},
        }};
}

QVariantMap HelpTexts::toVariant(const HelpSheetText &sheet) {
    // HelpSheetText and HelpTopic are plain structs without Qt meta-information, so QML couldn't
    // read their members; maps and lists it can. Appending in order keeps the topics as they are
    // written above.
    QVariantList topics;
    for (const auto &topic : sheet.topics)
        topics.append(
            QVariantMap{{QStringLiteral("title"), topic.title}, {QStringLiteral("body"), topic.body}});
    // QML looks these keys up by name, so the compiler won't notice a renamed one. The excluding
    // sheet, for example, becomes a title and a list of two maps, each with "title" and "body"; a
    // sheet without topics would still carry an empty list.
    return {{QStringLiteral("title"), sheet.title}, {QStringLiteral("topics"), topics}};
}
