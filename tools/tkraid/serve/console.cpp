// The console page and its files, embedded in the program at build time,
// and the JSON answers every route shares.
#include <string_view>

#include "console_assets.h"
#include "service.h"

namespace tkraid::serve {

std::string Dump(const Json &value) {
    // Writes one line without indentation. The replace handler puts a substitute character where a
    // string is not valid UTF-8; the default handler would throw while the answer is being built.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(http::Response &res, int status, const Json &value) {
    res.status = status;
    res.SetContent(Dump(value), "application/json");
}

void SendError(http::Response &res, int status, const std::string &sentence) {
    SendJson(res, status, Json{{"schema", 1}, {"error", sentence}});
}

bool AnswerConsoleFile(const std::string &path, http::Response &res) {
    for (const ConsoleAsset &asset : ConsoleAssets()) {
        // The page answers to "/" alone, so "/console.html" finds nothing. Another asset needs a
        // slash plus its exact name: a 6-byte name matches a 7-byte path. The size test comes
        // first, so path[0] exists when it is read.
        const bool page = asset.name == "console.html";
        if (page ? path == "/"
                 : path.size() == asset.name.size() + 1 && path[0] == '/' &&
                       path.compare(1, std::string::npos, asset.name) == 0) {
            res.SetContent(std::string(asset.content), std::string(asset.type));
            return true;
        }
    }
    return false;
}

void Router::Get(const std::string &pattern, Handler h) {
    routes_.push_back(Route{"GET", std::regex(pattern), std::move(h)});
}

void Router::Post(const std::string &pattern, Handler h) {
    routes_.push_back(Route{"POST", std::regex(pattern), std::move(h)});
}

void Router::Delete(const std::string &pattern, Handler h) {
    routes_.push_back(Route{"DELETE", std::regex(pattern), std::move(h)});
}

// HEAD is looked up as GET. When nothing is returned, pathKnown tells a path that exists under
// another method from an unknown one. On success the matches hold the whole path at 0 and the
// first group at 1.
const Route *Router::Find(http::Request &request, bool &pathKnown) const {
    pathKnown = false;
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const Route &route : routes_) {
        std::smatch m;
        if (!std::regex_match(request.path, m, route.pattern)) {
            continue;
        }
        pathKnown = true;
        if (route.method == method) {
            request.matches.assign(m.begin(), m.end());
            return &route;
        }
    }
    return nullptr;
}

} // namespace tkraid::serve
