// The console page and its files, embedded in the program at build time,
// and the JSON answers every route shares.
#include <string_view>

#include "console_assets.h"
#include "service.h"

namespace tkraid::serve {

std::string dump(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_json(httplib::Response &res, int status, const Json &value) {
    res.status = status;
    res.set_content(dump(value), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &sentence) {
    send_json(res, status, Json{{"schema", 1}, {"error", sentence}});
}

void add_console_routes(httplib::Server &server) {
    for (const ConsoleAsset &asset : console_assets()) {
        const std::string path = asset.name == "console.html" ? "/" : "/" + std::string(asset.name);
        server.Get(path, [&asset](const httplib::Request &, httplib::Response &res) {
            res.set_content(std::string(asset.content), std::string(asset.type));
        });
    }
}

} // namespace tkraid::serve
