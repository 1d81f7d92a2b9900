// The /api/v1 routes. Listings are built by the same code as
// `tkraid ... --json`; actions run the same commands in a child tkraid.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "commands.h"
#include "format.h"
#include "request_check.h"
#include "service.h"

namespace tkraid::serve {

namespace {

using namespace std::chrono_literals;

// How long an action's answer waits for the child to refuse or to start.
constexpr auto kSettleTime = 3s;
constexpr auto kQueryTime = 60s;

// The controller a request names (?controller=N); `fallback` when it names none.
Context context_for(const Service &s, const httplib::Request &req, int fallback) {
    Context c = s.context;
    c.controller = fallback;
    if (req.has_param("controller")) {
        const std::string text = req.get_param_value("controller");
        if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
            throw Failure("controller: N counts from 0 (see `tkraid controllers`).");
        }
        c.controller = std::stoi(text);
    }
    return c;
}

// Runs a handler; a Failure becomes `status` with its sentence, a bad value 400.
template <typename F> httplib::Server::Handler guarded(int status, F handler) {
    return [status, handler](const httplib::Request &req, httplib::Response &res) {
        try {
            handler(req, res);
        } catch (const Failure &failure) {
            send_error(res, status, failure.what());
        } catch (const Json::exception &) {
            send_error(res, 400, "the request body does not fit: see docs/TKRAID.md.");
        }
    };
}

Json body_of(const httplib::Request &req) {
    if (req.body.empty()) {
        return Json::object();
    }
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        throw Failure("the request body is not a JSON object.");
    }
    return body;
}

std::string text_field(const Json &body, const char *key, std::size_t maxLength) {
    const Json &v = body.at(key);
    if (!v.is_string() || v.get<std::string>().size() > maxLength) {
        throw Failure(
            fmt::format("\"{}\" must be a text of at most {} characters.", key, maxLength));
    }
    return v.get<std::string>();
}

std::optional<unsigned> disk_field(const Json &body, const char *key) {
    if (!body.contains(key) || body.at(key).is_null()) {
        return std::nullopt;
    }
    const Json &v = body.at(key);
    if (!v.is_number_unsigned() || v.get<unsigned>() > 255) {
        throw Failure(fmt::format("\"{}\" must be a disk number.", key));
    }
    return v.get<unsigned>();
}

bool flag_field(const Json &body, const char *key) {
    if (!body.contains(key)) {
        return false;
    }
    if (!body.at(key).is_boolean()) {
        throw Failure(fmt::format("\"{}\" must be true or false.", key));
    }
    return body.at(key).get<bool>();
}

// The data the work on `array` moves, for the task's rate, once the array exists.
void note_total_bytes(Service &s, unsigned id, const std::string &array) {
    try {
        Controllers controllers;
        const Inventory inventory = read_inventory(controllers.pick(s.context));
        s.runner->set_total_bytes(
            id, member_length(inventory.arrays[find_array(inventory, array)]) * 512);
    } catch (const Failure &) {
        // Not there (yet, or any more): the task shows no rate.
    }
}

// Answers an action: the task at once (202) while it runs, its refusal
// (409) when the command refused, or the finished task (200).
void answer_task(Service &s, httplib::Response &res, const std::string &action,
                 const std::string &array, const std::vector<std::string> &args) {
    std::string why;
    const auto id = s.runner->start(action, array, args, why);
    if (!id) {
        send_error(res, 503, why);
        return;
    }
    const Task t = s.runner->settle(*id, kSettleTime);
    note_total_bytes(s, *id, array);
    const std::string location = fmt::format("/api/v1/tasks/{}", *id);
    res.set_header("Location", location);
    Json body{{"schema", 1}, {"task", to_json(t)}};
    if (t.state == "running") {
        send_json(res, 202, body);
    } else if (t.exitCode == 0) {
        send_json(res, 200, body);
    } else {
        body["error"] = t.message;
        send_json(res, t.exitCode == 2 ? 400 : 409, body);
    }
}

// The JSON a listing command prints, run as a child; its refusal, or
// `silence` when it printed none, as a Failure.
Json query(Service &s, const std::vector<std::string> &args, const char *silence) {
    const Task t = s.runner->run(args, kQueryTime);
    std::string out;
    for (const std::string &line : t.output) {
        out += line + "\n";
    }
    Json answer = Json::parse(out, nullptr, false);
    if (t.exitCode != 0 || answer.is_discarded()) {
        throw Failure(t.message.empty() ? silence : t.message);
    }
    return answer;
}

// Options first, then `--`, so that a name that starts with '-' stays a name.
std::vector<std::string> command(const Context &c, std::vector<std::string> words,
                                 const std::string &positional) {
    std::vector<std::string> args{"--controller", std::to_string(std::max(c.controller, 0))};
    args.insert(args.end(), words.begin(), words.end());
    if (!positional.empty()) {
        args.push_back("--");
        args.push_back(positional);
    }
    return args;
}

void create(Service &s, const httplib::Request &req, httplib::Response &res) {
    const Json body = body_of(req);
    const Context c = context_for(s, req, 0);
    const std::string name = text_field(body, "name", 64);
    if (flag_field(body, "resume")) {
        answer_task(s, res, "create", name, command(c, {"create", "--resume"}, name));
        return;
    }
    if (!body.contains("confirm") || text_field(body, "confirm", 64) != name) {
        throw Failure("type the new array's name in \"confirm\" to destroy what the disks hold.");
    }
    const std::string level = text_field(body, "level", 8);
    if (!parse_level(level)) {
        throw Failure(fmt::format("unknown level \"{}\".", level));
    }
    std::string disks;
    const Json &list = body.at("disks");
    if (!list.is_array() || list.empty() || list.size() > 14) {
        throw Failure("\"disks\" must list 1 to 14 disk numbers.");
    }
    for (const Json &d : list) {
        if (!d.is_number_unsigned() || d.get<unsigned>() > 255) {
            throw Failure("\"disks\" must list disk numbers.");
        }
        disks += (disks.empty() ? "" : ",") + std::to_string(d.get<unsigned>());
    }
    std::vector<std::string> words{"create", "--level", level, "--disks", disks, "--yes"};
    if (body.contains("block")) {
        words.push_back("--block");
        words.push_back(text_field(body, "block", 8));
    }
    if (const auto from = disk_field(body, "from_disk")) {
        words.push_back("--from-disk");
        words.push_back(std::to_string(*from));
    }
    answer_task(s, res, "create", name, command(c, words, name));
}

// The free hot spare that fits the array best, as the watch loop chooses it
// for an automatic rebuild, from its last round.
unsigned fitting_spare(const Service &s, const Context &c, const std::string &which) {
    const std::optional<Snapshot> latest = s.watcher->latest();
    const ControllerState *controller = latest ? latest->find_controller(c.controller) : nullptr;
    const bool number =
        !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
    for (const ArrayState &a : controller ? controller->arrays : std::vector<ArrayState>{}) {
        if (number ? which != std::to_string(a.index) : which != a.name) {
            continue;
        }
        if (const DiskState *spare = choose_spare(*controller, a, s.watcher->spares(), {})) {
            return spare->id;
        }
        throw Failure(fmt::format("no free hot spare fits array \"{}\"; `tkraid spare list` "
                                  "shows them.",
                                  a.name));
    }
    throw Failure(fmt::format("there is no array {}; `tkraid arrays` lists them.",
                              number ? which : "named \"" + which + "\""));
}

// rebuild, resync and init of the array in the path.
void work(Service &s, const httplib::Request &req, httplib::Response &res,
          const std::string &action) {
    const Json body = body_of(req);
    const Context c = context_for(s, req, 0);
    const std::string array = req.matches[1];
    std::vector<std::string> words{action};
    const bool resume = flag_field(body, "resume");
    if (resume) {
        words.push_back("--resume");
    }
    std::optional<unsigned> disk = disk_field(body, "disk");
    if (!disk && action == "rebuild" && flag_field(body, "spare")) {
        disk = fitting_spare(s, c, array);
    }
    if (disk && action != "init") {
        words.push_back("--disk");
        words.push_back(std::to_string(*disk));
    } else if (action == "rebuild" && !resume) {
        throw Failure("rebuild: \"disk\" names the disk to rebuild onto, or \"spare\": true "
                      "takes the hot spare that fits best.");
    }
    answer_task(s, res, action, array, command(c, words, array));
}

void remove(Service &s, const httplib::Request &req, httplib::Response &res) {
    const Json body = body_of(req);
    const Context c = context_for(s, req, 0);
    const std::string array = req.matches[1];
    // The typed confirmation must be the array's name, whichever way the path names it.
    const Inventory inventory = read_inventory(Controllers().pick(c));
    const std::string name = array_name(inventory.arrays[find_array(inventory, array)]);
    if (!body.contains("confirm") || text_field(body, "confirm", 64) != name) {
        throw Failure(
            fmt::format("type the array's name \"{}\" in \"confirm\" to remove it.", name));
    }
    answer_task(s, res, "remove", name, command(c, {"remove", "--yes"}, name));
}

// What the disks chosen in the create dialog allow: each level with the
// library's offer, the number of disks it takes and about the size it gives.
Json levels_for(const Context &c, const std::string &diskList) {
    std::vector<std::uint32_t> ids;
    if (auto why = parse_disk_list(diskList, ids)) {
        throw Failure(*why);
    }
    Controllers controllers;
    const ControllerHandle h = controllers.pick(c);
    const Inventory inventory = read_inventory(h);
    const FreeDisks free = free_disks(h, inventory);
    std::vector<PhysicalDiskInfo> chosen;
    Json refusals = Json::array();
    std::uint64_t smallest = UINT64_MAX, total = 0;
    for (std::uint32_t id : ids) {
        if (auto why = disk_refusal(inventory, free, id)) {
            refusals.push_back(*why);
        } else {
            chosen.push_back(inventory.disks[id]);
        }
        for (const FreeSpaceInfo &f : free.free) {
            if (f.DiskId == id) {
                smallest = std::min<std::uint64_t>(smallest, f.FreeSectors);
                total += f.FreeSectors;
            }
        }
    }
    std::array<std::uint8_t, 8> offered{};
    int n = 0;
    if (!chosen.empty() && refusals.empty()) {
        auto count = static_cast<std::uint8_t>(chosen.size());
        n = GetSupportedRaidType(h, 1, offered.data(), chosen.data(), &count);
    }
    Json levels = Json::array();
    for (const char *word : {"raid0", "raid1", "raid10", "jbod", "raid5"}) {
        const std::uint32_t type = *parse_level(word);
        std::optional<std::string> why;
        if (!refusals.empty()) {
            why = refusals.front().get<std::string>();
        }
        if (!why) {
            why = check_disk_count(type, ids.size());
        }
        const bool isOffered = type == TKRAID_TYPE_RAID5 ||
                               std::find(offered.begin(), offered.begin() + std::clamp(n, 0, 8),
                                         type) != offered.begin() + std::clamp(n, 0, 8);
        if (!why && !isOffered) {
            why = fmt::format("{} is not offered with these disks.", level_word(type));
        }
        const std::uint64_t k = ids.size(), m = smallest == UINT64_MAX ? 0 : smallest;
        const std::uint64_t size = type == TKRAID_TYPE_RAID0    ? m * k
                                   : type == TKRAID_TYPE_RAID1  ? m
                                   : type == TKRAID_TYPE_RAID10 ? m * (k / 2)
                                   : type == TKRAID_TYPE_JBOD   ? total
                                                                : (k > 1 ? m * (k - 1) : 0);
        levels.push_back(Json{{"level", word},
                              {"raid_type", type},
                              {"name", level_text(static_cast<std::uint8_t>(type))},
                              {"allowed", !why},
                              {"reason", why ? Json(*why) : Json()},
                              {"about_size_sectors", why ? Json() : Json(size)}});
    }
    return Json{{"schema", 1}, {"disks", ids}, {"levels", levels}};
}

void add_listings(httplib::Server &server, Service &s) {
    server.Get("/api/v1/controllers", guarded(404, [](const auto &, auto &res) {
                   send_json(res, 200, listing("controllers", gather_controllers()));
               }));
    server.Get("/api/v1/disks", guarded(404, [&s](const auto &req, auto &res) {
                   send_json(res, 200, listing("disks", gather_all_disks(context_for(s, req, -1))));
               }));
    server.Get(R"(/api/v1/disks/(\d{1,3}))", guarded(404, [&s](const auto &req, auto &res) {
                   const auto rows = gather_all_disks(context_for(s, req, 0));
                   const unsigned id = static_cast<unsigned>(std::stoul(req.matches[1]));
                   for (const DiskView &d : rows) {
                       if (d.id == id) {
                           return send_json(res, 200, Json{{"schema", 1}, {"disk", to_json(d)}});
                       }
                   }
                   throw Failure(
                       fmt::format("there is no disk {}; `tkraid disks` lists them.", id));
               }));
    server.Get("/api/v1/arrays", guarded(404, [&s](const auto &req, auto &res) {
                   send_json(res, 200,
                             listing("arrays", gather_all_arrays(context_for(s, req, -1))));
               }));
    server.Get(R"(/api/v1/arrays/([^/]{1,64}))", guarded(404, [&s](const auto &req, auto &res) {
                   const Context c = context_for(s, req, 0);
                   Controllers controllers;
                   const ControllerHandle h = controllers.pick(c);
                   const Inventory inventory = read_inventory(h);
                   const std::size_t index = find_array(inventory, req.matches[1]);
                   for (const ArrayView &a : gather_arrays(h, c.controller, inventory)) {
                       if (a.index == index) {
                           return send_json(res, 200, Json{{"schema", 1}, {"array", to_json(a)}});
                       }
                   }
                   throw Failure("the array went away while it was read.");
               }));
    server.Get("/api/v1/levels", guarded(400, [&s](const auto &req, auto &res) {
                   send_json(res, 200,
                             levels_for(context_for(s, req, 0), req.get_param_value("disks")));
               }));
}

void add_tasks(httplib::Server &server, Service &s) {
    server.Get("/api/v1/tasks", [&s](const auto &, auto &res) {
        Json list = Json::array();
        for (const Task &t : s.runner->all()) {
            list.push_back(to_json(t));
        }
        send_json(res, 200, Json{{"schema", 1}, {"tasks", list}});
    });
    server.Get(R"(/api/v1/tasks/(\d{1,9}))", [&s](const auto &req, auto &res) {
        const auto t = s.runner->find(static_cast<unsigned>(std::stoul(req.matches[1])));
        if (!t) {
            return send_error(res, 404, "there is no such task.");
        }
        send_json(res, 200, Json{{"schema", 1}, {"task", to_json(*t)}});
    });
    server.Get("/api/v1/events", guarded(400, [&s](const auto &req, auto &res) {
                   const auto number = [&](const char *key, std::uint64_t fallback) {
                       const std::string text = req.get_param_value(key);
                       if (text.empty()) {
                           return fallback;
                       }
                       if (text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
                           throw Failure(fmt::format("{}: a number is needed.", key));
                       }
                       return static_cast<std::uint64_t>(std::stoull(text));
                   };
                   const std::uint64_t after = number("after", 0);
                   const std::size_t limit =
                       std::clamp<std::uint64_t>(number("limit", 100), 1, 500);
                   Json list = Json::array();
                   std::uint64_t next = after;
                   for (const Message &m : s.hub.since(after, "event", limit)) {
                       Json e = m.data;
                       e["id"] = m.id;
                       list.push_back(e);
                       next = m.id;
                   }
                   send_json(res, 200, Json{{"schema", 1}, {"events", list}, {"next", next}});
               }));
    server.Get("/api/v1/resync-check", guarded(409, [&s](const auto &req, auto &res) {
                   const Context c = context_for(s, req, 0);
                   send_json(res, 200,
                             query(s, command(c, {"resync", "--check", "--json"}, ""),
                                   "the resync check did not answer."));
               }));
}

void add_spares(httplib::Server &server, Service &s) {
    server.Get("/api/v1/spares", guarded(409, [&s](const auto &req, auto &res) {
                   const Context c = context_for(s, req, -1);
                   std::vector<std::string> args{"spare", "list", "--json"};
                   if (c.controller >= 0) {
                       args.insert(args.begin(), {"--controller", std::to_string(c.controller)});
                   }
                   send_json(res, 200, query(s, args, "the spares could not be listed."));
               }));
    server.Post("/api/v1/spares", guarded(400, [&s](const auto &req, auto &res) {
                    const Json body = body_of(req);
                    const Context c = context_for(s, req, 0);
                    const auto disk = disk_field(body, "disk");
                    if (!disk) {
                        throw Failure("\"disk\" names the disk to keep as a hot spare.");
                    }
                    std::vector<std::string> words{"spare", "add", std::to_string(*disk)};
                    if (body.contains("array") && !body.at("array").is_null()) {
                        words.push_back("--array");
                        words.push_back(text_field(body, "array", 64));
                    }
                    answer_task(s, res, "spare add", std::to_string(*disk), command(c, words, ""));
                }));
    server.Delete(
        R"(/api/v1/spares/(\d{1,3}))", guarded(409, [&s](const auto &req, auto &res) {
            const Context c = context_for(s, req, 0);
            const std::string disk = req.matches[1];
            answer_task(s, res, "spare remove", disk, command(c, {"spare", "remove", disk}, ""));
        }));
    server.Get("/metrics", [&s](const auto &, auto &res) {
        std::lock_guard<std::mutex> lock(s.metricsMutex);
        res.set_content(s.metrics, "text/plain; version=0.0.4; charset=utf-8");
    });
}

void add_actions(httplib::Server &server, Service &s) {
    server.Post("/api/v1/arrays",
                guarded(400, [&s](const auto &req, auto &res) { create(s, req, res); }));
    for (const char *action : {"rebuild", "resync", "init"}) {
        server.Post(
            fmt::format(R"(/api/v1/arrays/([^/]{{1,64}})/{})", action),
            guarded(400, [&s, action](const auto &req, auto &res) { work(s, req, res, action); }));
    }
    server.Delete(R"(/api/v1/arrays/([^/]{1,64}))",
                  guarded(409, [&s](const auto &req, auto &res) { remove(s, req, res); }));
}

} // namespace

void add_api_routes(httplib::Server &server, Service &service) {
    add_listings(server, service);
    add_tasks(server, service);
    add_spares(server, service);
    add_actions(server, service);
}

} // namespace tkraid::serve
