#pragma once

#include <QLoggingCategory>

// One logging category per subsystem, so one area can be turned on alone, e.g.
// QT_LOGGING_RULES="sendwick.*.debug=false;sendwick.relay.debug=true". Lines never carry a secret (PIN,
// token, key, relay secret).
Q_DECLARE_LOGGING_CATEGORY(lcHost) // "sendwick.host": the host server and its listener
// "sendwick.host.requests": a line per request the host answers. Off unless asked for
// ("sendwick.host.requests.debug=true"): at thousands of requests a second the lines cost a third of them.
Q_DECLARE_LOGGING_CATEGORY(lcHostRequests)
Q_DECLARE_LOGGING_CATEGORY(lcRelay)     // "sendwick.relay": the tunnel to the internet relay
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery) // "sendwick.discovery": LAN advertising and browsing
Q_DECLARE_LOGGING_CATEGORY(lcIndex)     // "sendwick.index": the shared-file index and its watcher
Q_DECLARE_LOGGING_CATEGORY(lcClient)    // "sendwick.client": pairing, listing, downloads, auto-download
Q_DECLARE_LOGGING_CATEGORY(lcSettings)  // "sendwick.settings": preferences and the secret store
Q_DECLARE_LOGGING_CATEGORY(lcUi)        // "sendwick.ui": screens and start-up
