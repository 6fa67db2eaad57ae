#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Every route of the host API and of the relay, as both ends see them. The host server routes by this
// table, the client builds its paths from it, and the relay recognises its own routes by it; no route
// path is written anywhere else.
namespace protocol {

enum class RouteId { ping, pair, proof, files, download, thumbnail, deleteFile };

struct Route {
    RouteId id;
    // "GET" routes answer HEAD too, with the same status and headers and no body.
    std::string_view method;
    // With `takesId`, the route is this prefix followed by exactly one non-empty, percent-encoded path
    // segment, the file id; otherwise the whole path, matched exactly. A query is never part of it.
    std::string_view path;
    bool takesId;
    // The bearer token is checked first, before the id is looked at: 401 without it.
    bool needsToken;
    // Every status the route answers itself (the listener's refusals and 500 aside).
    std::span<const int> answers;
};

namespace detail {
inline constexpr int pingAnswers[] = {200};
inline constexpr int pairAnswers[] = {200, 401, 429};
inline constexpr int proofAnswers[] = {200, 400, 404};
inline constexpr int filesAnswers[] = {200, 401};
inline constexpr int downloadAnswers[] = {200, 206, 401, 404, 410, 416};
inline constexpr int thumbnailAnswers[] = {200, 401, 404, 410};
inline constexpr int deleteAnswers[] = {200, 401, 403, 404};
} // namespace detail

inline constexpr std::array<Route, 7> hostRoutes{{
    {RouteId::ping, "GET", "/ping", false, false, detail::pingAnswers},
    {RouteId::pair, "POST", "/pair", false, false, detail::pairAnswers},
    {RouteId::proof, "POST", "/proof", false, false, detail::proofAnswers},
    {RouteId::files, "GET", "/files", false, true, detail::filesAnswers},
    {RouteId::download, "GET", "/download/", true, true, detail::downloadAnswers},
    {RouteId::thumbnail, "GET", "/thumbnail/", true, true, detail::thumbnailAnswers},
    {RouteId::deleteFile, "POST", "/delete/", true, true, detail::deleteAnswers},
}};

constexpr const Route &route(RouteId id) {
    for (const Route &entry : hostRoutes)
        if (entry.id == id)
            return entry;
    return hostRoutes.front(); // not reached: every id has its entry
}

// Any path answers OPTIONS (the cross-origin preflight), without the routes or the token check.
inline constexpr std::string_view preflightMethod = "OPTIONS";
// The answer to a method and path no route takes (a known path with another method included): 404 with
// this plain text.
inline constexpr std::string_view routeNotFoundText = "Route not found";

struct RouteMatch {
    const Route *route = nullptr;
    std::string_view id; // the id segment as sent, still percent-encoded; empty for routes without one
    bool head = false;   // a HEAD request of a GET route
};

// The route that `method` and `path` (without its query) name; none for anything else, OPTIONS included.
std::optional<RouteMatch> matchHostRoute(std::string_view method, std::string_view path);

// The path of a route, with `id` appended for routes that take one (the caller makes sure it is a valid
// file id: it is not encoded here).
std::string hostPath(RouteId id, std::string_view fileId = {});

// The relay's routes.
namespace relay {
// A host opens its tunnel with a WebSocket upgrade of GET "/ws?id=<device id>".
inline constexpr std::string_view tunnelPath = "/ws";
inline constexpr std::string_view hostIdParameter = "id";
// Clients reach a host's API under "/h/<device id>", followed by a host route.
inline constexpr std::string_view clientPrefix = "/h/";
// Answers 200 while the relay serves.
inline constexpr std::string_view healthPath = "/healthz";

// "/h/<device id>": the base URL path a client puts a host route after.
std::string hostBase(std::string_view deviceId);
} // namespace relay

} // namespace protocol
