/*
 * Matches requests against the shared route table and builds paths from the same entries, so a
 * built path with a valid id matches its own route again.
 */
#include "routes.h"

namespace protocol {

std::optional<RouteMatch> matchHostRoute(std::string_view method, std::string_view path) {
    const bool head = method == "HEAD";
    for (const Route &entry : hostRoutes) {
        // HEAD has no entries of its own; it borrows those of GET, and the match remembers it in
        // `head`.
        if (method != entry.method && !(head && entry.method == "GET"))
            continue;
        if (!entry.takesId) {
            if (path == entry.path)
                return RouteMatch{&entry, {}, head};
            continue;
        }
        if (!path.starts_with(entry.path))
            continue;
        // The id is a view into `path`, which must outlive the match. "/download/" and
        // "/download/a/b" both fail here.
        const std::string_view id = path.substr(entry.path.size());
        if (!id.empty() && id.find('/') == std::string_view::npos)
            return RouteMatch{&entry, id, head};
    }
    return std::nullopt;
}

std::string hostPath(RouteId id, std::string_view fileId) {
    const Route &entry = route(id);
    std::string path(entry.path);
    if (entry.takesId)
        path += fileId;
    return path;
}

namespace relay {
std::string hostBase(std::string_view deviceId) {
    std::string base(clientPrefix);
    base += deviceId;
    return base;
}
} // namespace relay

} // namespace protocol
