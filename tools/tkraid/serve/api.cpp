// The /api/v1 routes. Listings are built by the same code as
// `tkraid ... --json`; actions run the same commands in a child tkraid.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "format.h"
#include "history.h"
#include "levels.h"
#include "request_check.h"
#include "service.h"

namespace tkraid::serve {

namespace {

using namespace std::chrono_literals;

// How long an action's answer waits for the child to refuse or to start.
constexpr auto kSettleTime = 3s;
// The time limit for a child that prints a listing. The HTTP answer waits for that child, unlike
// an action's, which may be sent while the work still runs.
constexpr auto kQueryTime = 60s;

// The controller a request names (?controller=N); `fallback` when it names none.
Context ContextFor(const Service &s, const http::Request &req, int fallback) {
    // Works on a copy, so a request that names a controller leaves the service's own context as it
    // was.
    Context c = s.context;
    c.controller = fallback;
    if (req.HasParam("controller")) {
        const std::string text = req.Param("controller");
        // At most two digits pass, so the value lies between 0 and 99 and std::stoi can neither
        // overflow nor meet a sign.
        if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
            throw Failure("controller: N counts from 0 (see `tkraid controllers`).");
        }
        c.controller = std::stoi(text);
    }
    return c;
}

// A query that could not start a child: too many were started just before.
struct TooFast : Failure {
    using Failure::Failure;
};

// Runs a handler; a Failure becomes `status` with its sentence, a bad value 400.
template <typename F> Handler Guarded(int status, F handler) {
    // The status and the handler are captured by value because the returned function is stored in
    // the router and runs long after this call. TooFast derives from Failure, so its catch has to
    // come first; behind the Failure one it would be answered with `status` and without
    // Retry-After.
    return [status, handler](const http::Request &req, http::Response &res) {
        try {
            handler(req, res);
        } catch (const TooFast &failure) {
            res.SetHeader("Retry-After", "1");
            SendError(res, 429, failure.what());
        } catch (const Failure &failure) {
            // The same Failure can mean different things by route, so each registration picks the
            // status: 404 for lookups, 400 for bad input, 409 for a refusal.
            SendError(res, status, failure.what());
        } catch (const Json::exception &) {
            // Reached, for example, when body.at() finds a required key missing; handlers
            // therefore read required fields without testing for them first.
            SendError(res, 400, "the request body does not fit: see docs/TKRAID.md.");
        }
    };
}

// An empty body counts as {}, so an action whose fields are all optional can be posted without
// one.
Json BodyOf(const http::Request &req) {
    if (req.body.empty()) {
        return Json::object();
    }
    // With exceptions switched off, malformed text gives a discarded value. That is not an object
    // either, so the one test below refuses both broken JSON and valid JSON of another kind, such
    // as [1].
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        throw Failure("the request body is not a JSON object.");
    }
    return body;
}

// Reads a required field: a missing key throws a Json exception, which Guarded turns into 400. The
// limit is compared with std::string::size(), so it counts bytes, and a name with multi-byte
// characters reaches it sooner.
std::string TextField(const Json &body, const char *key, std::size_t maxLength) {
    const Json &v = body.at(key);
    if (!v.is_string() || v.get<std::string>().size() > maxLength) {
        throw Failure(
            fmt::format("\"{}\" must be a text of at most {} characters.", key, maxLength));
    }
    return v.get<std::string>();
}

// A disk number, range-checked at full width before it is narrowed: a value
// that wraps to a small number must not reach a disk.
unsigned DiskNumber(const Json &v, const char *key) {
    // The unsigned test turns away -1, 1.5 and "3". The comparison is made on 64 bits because
    // 4294967296 would become 0 in a 32-bit unsigned.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > kMaxDiskId) {
        throw Failure(fmt::format("\"{}\" must hold disk numbers from 0 to {}.", key, kMaxDiskId));
    }
    return static_cast<unsigned>(v.get<std::uint64_t>());
}

// A missing key and an explicit null both mean that no disk was given; anything else must pass
// DiskNumber.
std::optional<unsigned> DiskField(const Json &body, const char *key) {
    if (!body.contains(key) || body.at(key).is_null()) {
        return std::nullopt;
    }
    return DiskNumber(body.at(key), key);
}

// A missing key means false. Unlike in DiskField, null is refused here because it is not a
// boolean.
bool FlagField(const Json &body, const char *key) {
    if (!body.contains(key)) {
        return false;
    }
    if (!body.at(key).is_boolean()) {
        throw Failure(fmt::format("\"{}\" must be true or false.", key));
    }
    return body.at(key).get<bool>();
}

// The data the work on `array` moves, for the task's rate, once the array exists.
void NoteTotalBytes(Service &s, unsigned id, const std::string &array) {
    // Needs the task's id, so it runs after the start. The Failure is swallowed because the rate
    // is an extra: the action has already been handed to the runner and its answer must still go
    // out.
    try {
        Controllers controllers;
        const Inventory inventory = ReadInventory(controllers.Pick(s.context));
        s.runner->SetTotalBytes(
            id, ArrayMemberLength(inventory.arrays[FindArray(inventory, array)]) * 512);
    } catch (const Failure &) {
        // Not there (yet, or any more): the task shows no rate.
    }
}

// Answers an action: the task at once (202) while it runs, its refusal
// (409) when the command refused, or the finished task (200).
void AnswerTask(Service &s, http::Response &res, const std::string &action,
                const std::string &array, const std::vector<std::string> &args) {
    // Common end of the routes that change something. The caller has checked the request and built
    // the arguments; from here the child process decides, and its exit code becomes the HTTP
    // status.
    std::string why;
    bool tooFast = false;
    // No id means that no task exists, so there is nothing to point to with Location. `why` holds
    // the sentence for the client, and tooFast separates too many starts (429) from other reasons
    // (503).
    const auto id = s.runner->Start(action, array, args, why, &tooFast);
    if (!id) {
        res.SetHeader("Retry-After", "1");
        SendError(res, tooFast ? 429 : 503, why);
        return;
    }
    // Waits up to kSettleTime so that a quick refusal can be reported in this answer. `t` is a
    // copy taken at that moment, and the status below follows from it even if the task ends
    // meanwhile.
    const Task t = s.runner->Settle(*id, kSettleTime);
    NoteTotalBytes(s, *id, array);
    const std::string location = fmt::format("/api/v1/tasks/{}", *id);
    res.SetHeader("Location", location);
    Json body{{"schema", 1}, {"task", ToJson(t)}};
    // A running task has no final exit code yet, so the state is tested before exitCode.
    if (t.state == "running") {
        SendJson(res, 202, body);
    } else if (t.exitCode == 0) {
        SendJson(res, 200, body);
    } else {
        body["error"] = t.message;
        // Exit code 2 is answered as a bad request; other non-zero codes mean that the command
        // refused or failed, which is 409. The task stays in the body beside the error.
        SendJson(res, t.exitCode == 2 ? 400 : 409, body);
    }
}

// The JSON a listing command prints, run as a child; its refusal, or
// `silence` when it printed none, as a Failure.
Json Query(Service &s, const std::vector<std::string> &args, const char *silence) {
    // Blocks the request until the child ends or kQueryTime runs out.
    const Task t = s.runner->Run(args, kQueryTime);
    std::string out;
    for (const std::string &line : t.output) {
        out += line + "\n";
    }
    // Parsing does not throw here: when the child printed nothing, or something that is not JSON,
    // the answer is discarded and is dealt with after the exit reason is known.
    Json answer = Json::parse(out, nullptr, false);
    // Tested before the general failure, so that the client gets 429 with Retry-After and not the
    // route's own status.
    if (t.tooFast) {
        throw TooFast(t.message);
    }
    // Exit code 0 is not enough: output that does not parse also counts as a failure. The child's
    // own message is preferred, and `silence` fills in when that is empty.
    if (t.exitCode != 0 || answer.is_discarded()) {
        throw Failure(t.message.empty() ? silence : t.message);
    }
    return answer;
}

// Options first, then `--`, so that a name that starts with '-' stays a name.
std::vector<std::string> Command(const Context &c, std::vector<std::string> words,
                                 const std::string &positional) {
    // The controller pair must stay in front, because TaskController reads it back from the first
    // two arguments. A controller of -1 becomes 0. Rebuilding array "-x" onto disk 3 gives:
    // --controller 0 rebuild --disk 3 -- -x.
    std::vector<std::string> args{"--controller", std::to_string(std::max(c.controller, 0))};
    args.insert(args.end(), words.begin(), words.end());
    // An empty positional leaves out the `--` too, which suits commands that take no name.
    if (!positional.empty()) {
        args.push_back("--");
        args.push_back(positional);
    }
    return args;
}

void Create(Service &s, const http::Request &req, http::Response &res) {
    const Json body = BodyOf(req);
    const Context c = ContextFor(s, req, 0);
    const std::string name = TextField(body, "name", 64);
    // Resuming needs the name alone. It returns before the confirmation, level and disks are
    // looked at, so these may be missing from the body.
    if (FlagField(body, "resume")) {
        AnswerTask(s, res, "create", name, Command(c, {"create", "--resume"}, name));
        return;
    }
    // The confirmation must match the name byte for byte. It is checked here because the child
    // gets --yes further down and so will not ask.
    if (!body.contains("confirm") || TextField(body, "confirm", 64) != name) {
        throw Failure("type the new array's name in \"confirm\" to destroy what the disks hold.");
    }
    const std::string level = TextField(body, "level", 8);
    // Checked before a child is started, so an unknown word is answered with 400 and leaves no
    // failed task behind.
    if (!ParseLevel(level)) {
        throw Failure(fmt::format("unknown level \"{}\".", level));
    }
    std::string disks;
    const Json &list = body.at("disks");
    // The list check also bounds the length of the argument built from it.
    if (!list.is_array() || list.empty() || list.size() > 14) {
        throw Failure("\"disks\" must list 1 to 14 disk numbers.");
    }
    for (const Json &d : list) {
        // [1,2,5] becomes "1,2,5". Since every entry goes through DiskNumber, nothing but digits
        // and commas can end up in the argument.
        disks += (disks.empty() ? "" : ",") + std::to_string(DiskNumber(d, "disks"));
    }
    std::vector<std::string> words{"create", "--level", level, "--disks", disks, "--yes"};
    if (body.contains("block")) {
        words.push_back("--block");
        words.push_back(TextField(body, "block", 8));
    }
    // "truncate" is read only together with "from_disk"; without a source disk it is ignored.
    if (const auto from = DiskField(body, "from_disk")) {
        words.push_back("--from-disk");
        words.push_back(std::to_string(*from));
        if (FlagField(body, "truncate")) {
            words.push_back("--truncate");
        }
    }
    AnswerTask(s, res, "create", name, Command(c, words, name));
}

// The free hot spare that fits the array best, as the watch loop chooses it
// for an automatic rebuild, from its last round.
unsigned FittingSpare(const Service &s, const Context &c, const std::string &which) {
    // Works from the watcher's last snapshot and does not read the controller again. With no
    // snapshot yet, or no such controller in it, the loop below runs over an empty vector and the
    // final throw answers.
    const std::optional<Snapshot> latest = s.watcher->Latest();
    const ControllerState *controller = latest ? latest->FindController(c.controller) : nullptr;
    const bool number = IsNumberReference(which);
    for (const ArrayState &a : controller ? controller->arrays : std::vector<ArrayState>{}) {
        // A number reference is compared with the array's index, other text with its name, so "1"
        // here selects index 1.
        if (number ? which != std::to_string(a.index) : which != a.name) {
            continue;
        }
        if (const DiskState *spare = ChooseSpare(*controller, a, s.watcher->Spares(), {})) {
            return spare->id;
        }
        // The array was found but has no match among the spares, so the search stops here with its
        // own sentence and does not go on to "there is no array".
        throw Failure(fmt::format("no free hot spare fits array \"{}\"; `tkraid spare list` "
                                  "shows them.",
                                  EscapeForDisplay(a.name)));
    }
    throw Failure(fmt::format("there is no array {}; `tkraid arrays` lists them.",
                              number ? which : "named \"" + EscapeForDisplay(which) + "\""));
}

// rebuild, resync and init of the array in the path.
void StartWork(Service &s, const http::Request &req, http::Response &res,
               const std::string &action) {
    const Json body = BodyOf(req);
    const Context c = ContextFor(s, req, 0);
    // The first group of the route's pattern, filled in by Router::Find; it may be a name or a
    // number.
    const std::string array = req.matches[1];
    std::vector<std::string> words{action};
    const bool resume = FlagField(body, "resume");
    if (resume) {
        words.push_back("--resume");
    }
    // An explicit disk wins: "spare" is looked at only for a rebuild that names no disk.
    std::optional<unsigned> disk = DiskField(body, "disk");
    if (!disk && action == "rebuild" && FlagField(body, "spare")) {
        disk = FittingSpare(s, c, array);
    }
    // For init a given disk is dropped. Resync passes it on when there is one and runs without it
    // otherwise. A rebuild must have one unless it resumes.
    if (disk && action != "init") {
        words.push_back("--disk");
        words.push_back(std::to_string(*disk));
    } else if (action == "rebuild" && !resume) {
        throw Failure("rebuild: \"disk\" names the disk to rebuild onto, or \"spare\": true "
                      "takes the hot spare that fits best.");
    }
    AnswerTask(s, res, action, array, Command(c, words, array));
}

void Remove(Service &s, const http::Request &req, http::Response &res) {
    const Json body = BodyOf(req);
    const Context c = ContextFor(s, req, 0);
    // The temporary Controllers lives until the end of this full statement, so it is still there
    // while ReadInventory uses the handle picked from it.
    const std::string array = req.matches[1];
    // The typed confirmation must be the array's name, whichever way the path names it.
    const Inventory inventory = ReadInventory(Controllers().Pick(c));
    // Turns the path's reference, number or name, into the real name. That name is both what must
    // be typed and what the child receives, so the command acts on the name that was confirmed and
    // not on a number looked up a second time.
    const std::string name = RealName(inventory.arrays[FindArray(inventory, array)]);
    if (!body.contains("confirm") || TextField(body, "confirm", 64) != name) {
        throw Failure(fmt::format("type the array's name \"{}\" in \"confirm\" to remove it.",
                                  EscapeForDisplay(name)));
    }
    AnswerTask(s, res, "remove", name, Command(c, {"remove", "--yes"}, name));
}

// What the disks chosen in the create dialog allow: each level with the
// library's offer, the number of disks it takes and about the size it gives.
Json LevelsFor(const Context &c, const std::string &diskList) {
    // Refused disks do not stop the listing: their reasons are collected, and every level is then
    // returned as not allowed, with a reason the dialog can show.
    std::vector<std::uint32_t> ids;
    if (auto why = ParseDiskList(diskList, ids)) {
        throw Failure(*why);
    }
    Controllers controllers;
    const ControllerHandle h = controllers.Pick(c);
    const Inventory inventory = ReadInventory(h);
    const FreeDisks free = FindFreeDisks(h, inventory);
    std::vector<PhysicalDiskInfo> chosen;
    Json refusals = Json::array();
    // UINT64_MAX marks that no free space has been seen; it is turned into 0 before the sizes are
    // worked out.
    std::uint64_t smallest = UINT64_MAX, total = 0;
    for (std::uint32_t id : ids) {
        if (auto why = DiskRefusal(inventory, free, id)) {
            refusals.push_back(*why);
        } else {
            chosen.push_back(inventory.disks[id]);
        }
        // Gathers the smallest free space, which limits the striped and mirrored levels, and the
        // sum, which jbod uses.
        for (const FreeSpaceInfo &f : free.free) {
            if (f.DiskId == id) {
                smallest = std::min<std::uint64_t>(smallest, f.FreeSectors);
                total += f.FreeSectors;
            }
        }
    }
    std::array<std::uint8_t, 8> offered{};
    int n = 0;
    // The library is asked only when every chosen disk was accepted. Otherwise n stays 0 and the
    // search below covers an empty range.
    if (!chosen.empty() && refusals.empty()) {
        auto count = static_cast<std::uint8_t>(chosen.size());
        n = GetSupportedRaidType(h, 1, offered.data(), chosen.data(), &count);
    }
    Json levels = Json::array();
    for (const char *word : {"raid0", "raid1", "raid10", "jbod", "raid5"}) {
        const std::uint32_t type = *ParseLevel(word);
        std::optional<std::string> why;
        // The first reason found wins: a refused disk, then a wrong number of disks, then the
        // library's missing offer.
        if (!refusals.empty()) {
            why = refusals.front().get<std::string>();
        }
        if (!why) {
            why = CheckDiskCount(type, ids.size());
        }
        // RAID5 does not depend on the library's list. For the others n is clamped to 0..8, the
        // size of the array, so a negative return gives an empty range and a larger one cannot run
        // past the end.
        const bool isOffered = type == TKRAID_TYPE_RAID5 ||
                               std::find(offered.begin(), offered.begin() + std::clamp(n, 0, 8),
                                         type) != offered.begin() + std::clamp(n, 0, 8);
        if (!why && !isOffered) {
            why = fmt::format("{} is not offered with these disks.", LevelWord(type));
        }
        // Four disks with 100, 120, 150 and 200 free sectors have m = 100, k = 4 and total = 570:
        // raid0 gives 400, raid1 100, raid10 100 * 2 = 200, jbod 570 and raid5 100 * 3 = 300. The
        // k > 1 test keeps k - 1 from giving a size for fewer than two disks.
        const std::uint64_t k = ids.size(), m = smallest == UINT64_MAX ? 0 : smallest;
        const std::uint64_t size = type == TKRAID_TYPE_RAID0    ? m * k
                                   : type == TKRAID_TYPE_RAID1  ? m
                                   : type == TKRAID_TYPE_RAID10 ? m * (k / 2)
                                   : type == TKRAID_TYPE_JBOD   ? total
                                                                : (k > 1 ? m * (k - 1) : 0);
        // "reason" and "about_size_sectors" exclude each other: an allowed level has a null
        // reason, a refused one a null size.
        levels.push_back(Json{{"level", word},
                              {"raid_type", type},
                              {"name", LevelText(static_cast<std::uint8_t>(type))},
                              {"allowed", !why},
                              {"reason", why ? Json(*why) : Json()},
                              {"about_size_sectors", why ? Json() : Json(size)}});
    }
    return Json{{"schema", 1}, {"disks", ids}, {"levels", levels}};
}

// Routes for whole listings use -1 as the fallback, meaning that the request named no controller;
// routes for a single disk or array fall back to controller 0, because an id needs one controller
// to be looked up on.
void AddListings(Router &server, Service &s) {
    server.Get("/api/v1/controllers", Guarded(404, [](const auto &, auto &res) {
                   SendJson(res, 200, Listing("controllers", GatherControllers()));
               }));
    server.Get("/api/v1/disks", Guarded(404, [&s](const auto &req, auto &res) {
                   SendJson(res, 200, Listing("disks", GatherAllDisks(ContextFor(s, req, -1))));
               }));
    server.Get(R"(/api/v1/disks/(\d{1,3}))", Guarded(404, [&s](const auto &req, auto &res) {
                   const auto rows = GatherAllDisks(ContextFor(s, req, 0));
                   // The pattern lets through one to three digits, so std::stoul cannot throw.
                   const unsigned id = static_cast<unsigned>(std::stoul(req.matches[1]));
                   for (const DiskView &d : rows) {
                       if (d.id == id) {
                           return SendJson(res, 200, Json{{"schema", 1}, {"disk", ToJson(d)}});
                       }
                   }
                   throw Failure(
                       fmt::format("there is no disk {}; `tkraid disks` lists them.", id));
               }));
    server.Get("/api/v1/arrays", Guarded(404, [&s](const auto &req, auto &res) {
                   SendJson(res, 200, Listing("arrays", GatherAllArrays(ContextFor(s, req, -1))));
               }));
    server.Get(R"(/api/v1/arrays/([^/]{1,64}))", Guarded(404, [&s](const auto &req, auto &res) {
                   const Context c = ContextFor(s, req, 0);
                   Controllers controllers;
                   const ControllerHandle h = controllers.Pick(c);
                   // The same inventory serves FindArray and GatherArrays, so the positions
                   // compared below refer to one reading.
                   const Inventory inventory = ReadInventory(h);
                   const std::size_t position = FindArray(inventory, req.matches[1]);
                   for (const ArrayView &a : GatherArrays(h, c.controller, inventory)) {
                       if (a.position == position) {
                           return SendJson(res, 200, Json{{"schema", 1}, {"array", ToJson(a)}});
                       }
                   }
                   throw Failure("the array went away while it was read.");
               }));
    server.Get("/api/v1/state", Guarded(404, [&s](const auto &, auto &res) {
                   SendJson(res, 200, CurrentState(s));
               }));
    // Uses 400 where the other listings use 404, since what can be wrong here is mostly the
    // "disks" parameter.
    server.Get("/api/v1/levels", Guarded(400, [&s](const auto &req, auto &res) {
                   SendJson(res, 200, LevelsFor(ContextFor(s, req, 0), req.Param("disks")));
               }));
}

// A number from the query, `fallback` when it is not given.
std::uint64_t NumberParam(const http::Request &req, const char *key, std::uint64_t fallback) {
    const std::string text = req.Param(key);
    if (text.empty()) {
        return fallback;
    }
    // Eighteen digits at most, so the largest value is 999999999999999999, which fits 64 bits and
    // keeps std::stoull from overflowing. A sign or a space fails the digit test.
    if (text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
        throw Failure(fmt::format("{}: a number is needed.", key));
    }
    return static_cast<std::uint64_t>(std::stoull(text));
}

// A page of the event log, newest first, from `before` back.
Json History(const Service &s, const http::Request &req) {
    HistoryFilter filter;
    // Without a severity the filter has no lower bound; a word that does not parse is refused
    // rather than ignored.
    if (const std::string word = req.Param("severity"); !word.empty()) {
        filter.atLeast = ParseSeverity(word);
        if (!filter.atLeast) {
            throw Failure("severity: info, warning or critical.");
        }
    }
    filter.array = req.Param("array");
    filter.event = req.Param("event");
    std::optional<std::uint64_t> before;
    // Stays unset when the parameter is absent, which is different from 0: a present but empty
    // "before" gives 0.
    if (req.HasParam("before")) {
        before = NumberParam(req, "before", 0);
    }
    // No limit gives 50, 0 is raised to 1 and 9999 is cut to 500.
    const auto limit =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(NumberParam(req, "limit", 50), 1, 500));
    const HistoryPage page =
        ReadHistory(s.context.stateDir + "/events.jsonl", before, limit, filter);
    // A client gets the next older page by sending "before" back; null means that the page has no
    // such position.
    return Json{{"schema", 1},
                {"events", page.events},
                {"before", page.before ? Json(*page.before) : Json()},
                {"damaged", page.damaged}};
}

void AddTasks(Router &server, Service &s) {
    server.Get("/api/v1/tasks", [&s](const auto &, auto &res) {
        Json list = Json::array();
        // Fetched once, so all tasks in the list are measured against the same snapshot.
        const auto latest = s.watcher->Latest();
        for (const Task &t : s.runner->All()) {
            list.push_back(TaskJson(t, latest));
        }
        SendJson(res, 200, Json{{"schema", 1}, {"tasks", list}});
    });
    server.Get(R"(/api/v1/tasks/(\d{1,9}))", [&s](const auto &req, auto &res) {
        // Nine digits at most, so the number fits a 32-bit unsigned before the cast.
        const auto t = s.runner->Find(static_cast<unsigned>(std::stoul(req.matches[1])));
        if (!t) {
            return SendError(res, 404, "there is no such task.");
        }
        SendJson(res, 200, Json{{"schema", 1}, {"task", TaskJson(*t, s.watcher->Latest())}});
    });
    server.Get("/api/v1/events", Guarded(400, [&s](const auto &req, auto &res) {
                   const std::uint64_t after = NumberParam(req, "after", 0);
                   const auto limit = static_cast<std::size_t>(
                       std::clamp<std::uint64_t>(NumberParam(req, "limit", 100), 1, 500));
                   Json list = Json::array();
                   // Starts as the client's own position, so an empty answer leaves it where it
                   // was. With after=10 and messages 11 and 14 returned, next is 14, and the
                   // client sends that as its next "after".
                   std::uint64_t next = after;
                   for (const Message &m : s.hub.Since(after, "event", limit)) {
                       // A copy, so adding the id leaves the message's own data unchanged.
                       Json e = m.data;
                       e["id"] = m.id;
                       list.push_back(e);
                       next = m.id;
                   }
                   SendJson(res, 200, Json{{"schema", 1}, {"events", list}, {"next", next}});
               }));
    server.Get("/api/v1/events/history", Guarded(400, [&s](const auto &req, auto &res) {
                   SendJson(res, 200, History(s, req));
               }));
    // The check runs in a child and its refusal becomes 409. The empty positional keeps `--` out
    // of the arguments.
    server.Get("/api/v1/resync-check", Guarded(409, [&s](const auto &req, auto &res) {
                   const Context c = ContextFor(s, req, 0);
                   SendJson(res, 200,
                            Query(s, Command(c, {"resync", "--check", "--json"}, ""),
                                  "the resync check did not answer."));
               }));
}

void AddSpares(Router &server, Service &s) {
    server.Get("/api/v1/spares", Guarded(409, [&s](const auto &req, auto &res) {
                   // -1 shows that no controller was named. The arguments are built by hand here
                   // because Command would turn that into controller 0 and narrow the listing.
                   const Context c = ContextFor(s, req, -1);
                   std::vector<std::string> args{"spare", "list", "--json"};
                   if (c.controller >= 0) {
                       args.insert(args.begin(), {"--controller", std::to_string(c.controller)});
                   }
                   SendJson(res, 200, Query(s, args, "the spares could not be listed."));
               }));
    server.Post("/api/v1/spares", Guarded(400, [&s](const auto &req, auto &res) {
                    // The disk is required, while "array" may be missing or null and is then left
                    // out of the command.
                    const Json body = BodyOf(req);
                    const Context c = ContextFor(s, req, 0);
                    const auto disk = DiskField(body, "disk");
                    if (!disk) {
                        throw Failure("\"disk\" names the disk to keep as a hot spare.");
                    }
                    std::vector<std::string> words{"spare", "add", std::to_string(*disk)};
                    if (body.contains("array") && !body.at("array").is_null()) {
                        words.push_back("--array");
                        words.push_back(TextField(body, "array", 64));
                    }
                    // The disk number is passed where other actions pass an array name, so it
                    // lands in the task's array field. The code that looks up a task's array
                    // therefore has to skip actions that begin with "spare".
                    AnswerTask(s, res, "spare add", std::to_string(*disk), Command(c, words, ""));
                }));
    server.Delete(
        R"(/api/v1/spares/(\d{1,3}))", Guarded(409, [&s](const auto &req, auto &res) {
            const Context c = ContextFor(s, req, 0);
            const std::string disk = req.matches[1];
            AnswerTask(s, res, "spare remove", disk, Command(c, {"spare", "remove", disk}, ""));
        }));
    server.Get("/metrics", [&s](const auto &, auto &res) {
        // The lock is held while the text is handed to the response, so an update under the same
        // mutex cannot change it halfway.
        std::lock_guard<std::mutex> lock(s.metricsMutex);
        res.SetContent(s.metrics, "text/plain; version=0.0.4; charset=utf-8");
    });
}

void AddActions(Router &server, Service &s) {
    server.Post("/api/v1/arrays",
                Guarded(400, [&s](const auto &req, auto &res) { Create(s, req, res); }));
    // The lambda below copies the pointer, not the loop variable; the string literals it points to
    // last for the whole program.
    for (const char *action : {"rebuild", "resync", "init"}) {
        // fmt reads doubled braces as single ones, so for "rebuild" the pattern becomes
        // /api/v1/arrays/([^/]{1,64})/rebuild.
        server.Post(fmt::format(R"(/api/v1/arrays/([^/]{{1,64}})/{})", action),
                    Guarded(400, [&s, action](const auto &req, auto &res) {
                        StartWork(s, req, res, action);
                    }));
    }
    server.Delete(R"(/api/v1/arrays/([^/]{1,64}))",
                  Guarded(409, [&s](const auto &req, auto &res) { Remove(s, req, res); }));
}

} // namespace

// The handlers keep a reference to the service, so it must outlive the router. Patterns are
// matched against the whole path, so /events does not swallow /events/history, whichever is added
// first.
void AddApiRoutes(Router &server, Service &service) {
    AddListings(server, service);
    AddTasks(server, service);
    AddSpares(server, service);
    AddActions(server, service);
}

} // namespace tkraid::serve
