// The console page and its files, embedded in the program at build time,
// and the JSON answers every route shares.
#include <string_view>

#include "console_assets.h"
#include "service.h"

namespace tkraid::serve {

std::string Dump(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(httplib::Response &res, int status, const Json &value) {
    res.status = status;
    res.set_content(Dump(value), "application/json");
}

void SendError(httplib::Response &res, int status, const std::string &sentence) {
    SendJson(res, status, Json{{"schema", 1}, {"error", sentence}});
}

void AddConsoleRoutes(httplib::Server &server) {
    for (const ConsoleAsset &asset : ConsoleAssets()) {
        const std::string path = asset.name == "console.html" ? "/" : "/" + std::string(asset.name);
        server.Get(path, [&asset](const httplib::Request &, httplib::Response &res) {
            res.set_content(std::string(asset.content), std::string(asset.type));
        });
    }
}

} // namespace tkraid::serve
