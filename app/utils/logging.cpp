/*
 * Defines the logging categories; lcHostRequests starts at QtInfoMsg, so its debug lines need a
 * rule to appear.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcHost, "sendwick.host")
Q_LOGGING_CATEGORY(lcHostRequests, "sendwick.host.requests", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRelay, "sendwick.relay")
Q_LOGGING_CATEGORY(lcDiscovery, "sendwick.discovery")
Q_LOGGING_CATEGORY(lcIndex, "sendwick.index")
Q_LOGGING_CATEGORY(lcClient, "sendwick.client")
Q_LOGGING_CATEGORY(lcSettings, "sendwick.settings")
Q_LOGGING_CATEGORY(lcUi, "sendwick.ui")
