// tkraid serve as a client sees it: the checks on every request, the
// listings against `tkraid ... --json`, refusals with the command line's
// sentences, and a long action followed through its task and the stream.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "serve_process.h"
#include "support/lab_machine.h"

namespace tkraid::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using Serve = ToolsTest;

// Replaces the whole file. Binary mode keeps "\n" a single byte on Windows too, and the temporary
// stream closes at the end of the statement, so the text is written out before the caller starts a
// server that reads it. A failed write is not reported.
void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST_F(Serve, RefusesRequestsWithoutTokenHostOrCsrfHeader) {
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    struct Case {
        const char *what;
        bool token, csrf;
        std::string method, path, host;
        int status;
    };
    const std::string good = server.Host();
    // The refused rows differ from a good request in what their label says, and the last row is a
    // good request. Its 200 shows that the other statuses come from that difference and not from
    // the setup.
    const std::vector<Case> cases = {
        {"no token (a cookie is none)", false, true, "GET", "/api/v1/disks", good, 401},
        {"no token, stream", false, true, "GET", "/api/v1/events/stream", good, 401},
        {"wrong Host (DNS rebinding)", true, true, "GET", "/api/v1/disks", "evil.example:80", 421},
        {"Host without the port", true, true, "GET", "/api/v1/disks", "127.0.0.1", 421},
        {"no CSRF header", true, false, "POST", "/api/v1/arrays", good, 403},
        {"no CSRF header, delete", true, false, "DELETE", "/api/v1/arrays/x", good, 403},
        {"preflight", true, true, "OPTIONS", "/api/v1/arrays", good, 405},
        {"all well", true, true, "GET", "/api/v1/disks", good, 200},
    };
    for (const Case &c : cases) {
        auto client = server.Client(c.token, c.csrf);
        // Each request carries a foreign Origin and a cookie with the real token. The 401 rows
        // therefore prove that the cookie does not count as a login, and the check below that no
        // answer, not even the good one, lets another origin read it.
        Headers headers{{"Host", c.host},
                        {"Origin", "http://evil.example"},
                        {"Cookie", "tkraid_token=" + server.Token()}};
        auto res = client.Send(c.method, c.path, headers, c.method == "POST" ? "{}" : "");
        EXPECT_EQ(StatusOf(res), c.status) << c.what;
        if (res) {
            EXPECT_FALSE(res->HasHeader("Access-Control-Allow-Origin")) << c.what;
        }
    }
    // A wrong token of the right length is refused too.
    HttpClient wrong(server.Port());
    std::string bad = server.Token();
    // Changes the first character whatever it was: an 'a' becomes 'b', anything else becomes 'a'.
    // The length stays the same and the token is certain to differ.
    bad[0] = bad[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(StatusOf(wrong.Get("/api/v1/disks", {{"Authorization", "Bearer " + bad}})), 401);
}

TEST_F(Serve, TheTokenTravelsOnlyInTheAuthorizationHeader) {
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    if (!UnderWine()) { // Windows keeps it private by its access list instead
        struct stat st {};
        ASSERT_EQ(stat(server.TokenFile().c_str(), &st), 0);
        // The mask strips the file type bits from st_mode. What remains must be exactly 0600,
        // readable and writable by the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(ReadFile(server.TokenFile()), server.Token() + "\n");

    // The page needs no token and holds none; no answer sets a cookie.
    HttpClient browser(server.Port());
    // The second path carries the real token in its query. The page must still load, but without
    // repeating the token in its body.
    for (const std::string &path :
         std::vector<std::string>{"/", "/?token=" + server.Token(), "/console.js"}) {
        auto page = browser.Get(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_FALSE(page->HasHeader("Set-Cookie")) << path;
        EXPECT_EQ(page->body.find(server.Token()), std::string::npos) << path;
        EXPECT_NE(page->Header("Content-Security-Policy").find("default-src 'self'"),
                  std::string::npos);
    }
    EXPECT_NE(browser.Get("/")->body.find("<title>TKRaid console</title>"), std::string::npos);
    auto refused = browser.Get("/api/v1/disks");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->Header("WWW-Authenticate"), "Bearer");
}

TEST_F(Serve, TheTokenFileGoesOnlyWhereNothingElseIs) {
    LabMachine machine(2, "4M");
    // The parent of the machine directory holds the files of this test, so they do not mix with
    // the machine's own.
    const std::string dir = machine.Dir() + "/..";
    const std::string precious = dir + "/precious", open = dir + "/open";
    WriteFile(precious, "what someone keeps here\n");
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir applies the umask to its mode, so the wide permissions the case depends on are set by
    // chmod, which does not.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(symlink(precious.c_str(), (dir + "/link").c_str()), 0);
    struct Case {
        std::string path, sentence;
    };
    // The link leads to the precious file. A server that followed it while writing its token would
    // destroy the content, so the link gets the same refusal as the file itself, and the content
    // is compared after the runs.
    std::vector<Case> cases = {
        {precious, "exists and is not a token file"},
        {dir + "/link", "exists and is not a token file"},
    };
    if (!UnderWine()) { // Windows folders have access lists, not modes
        cases.push_back(
            {open + "/serve.token", "is not a folder of this user that only it can write to"});
    }
    for (const Case &c : cases) {
        const Background run = StartServer(
            machine, {"serve", "--listen", "127.0.0.1:0", "--token-file", ServerPath(c.path)},
            machine.Scratch("refused.out"));
        // A refused server has to end by itself with 1, so the test waits for it before it reads
        // the output.
        EXPECT_EQ(WaitProcess(run), 1) << c.path;
        EXPECT_NE(ReadFile(run.outPath).find(c.sentence), std::string::npos)
            << ReadFile(run.outPath);
    }
    EXPECT_EQ(ReadFile(precious), "what someone keeps here\n");
    // The folder must be refused before the file is created, or a token would have lain where
    // others could swap it.
    EXPECT_FALSE(std::filesystem::exists(open + "/serve.token"));

    // A token file that a killed server left is replaced.
    const std::string stale = dir + "/serve.token";
    // The stale file has the form of a token file, 64 characters and a line end with mode 0600.
    // That is what sets it apart from the precious text, which is kept.
    WriteFile(stale, std::string(64, 'a') + "\n");
    ASSERT_EQ(chmod(stale.c_str(), 0600), 0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    EXPECT_EQ(ReadFile(stale), server.Token() + "\n");
}

TEST_F(Serve, ServesHttpsWithTheGivenCertificate) {
    const TlsServer https;
    // Why() holds the reason when the TLS server could not be set up, so it is asked before Get()
    // is used.
    if (!https.Why().empty()) {
        GTEST_SKIP() << https.Why();
    }
    const Server &server = https.Get();
    ASSERT_TRUE(server.Ok());
    HttpClient tls = server.Client(true, true, true);
    auto res = tls.Get("/api/v1/controllers");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // This client speaks TLS but sends no token. A 401 rather than a missing answer shows that the
    // connection worked and that encryption does not replace the token.
    EXPECT_EQ(StatusOf(HttpClient(server.Port(), true).Get("/api/v1/controllers")), 401);
    HttpClient plain = server.Client();
    // The plain client may get no answer it understands from a TLS port, so the short limit keeps
    // the test from waiting long.
    plain.SetTimeout(3s);
    EXPECT_FALSE(plain.Get("/api/v1/controllers")) << "no plain HTTP on the TLS port";
}

TEST_F(Serve, BoundsBodiesAndRates) {
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    auto client = server.Client();
    // 65536 spaces are no valid JSON either, and a malformed body gets 400. The 413 therefore
    // shows that the size is judged before the content is parsed.
    const std::string big(64 * 1024, ' ');
    EXPECT_EQ(StatusOf(client.Post("/api/v1/arrays", big)), 413);
    // The children that requests start are held to a rate, however fast each
    // one ends. The rest go on.
    EXPECT_GE(AskUntilHeld(server, "/api/v1/spares"), 1) << "a burst of queries is held back";
    EXPECT_EQ(StatusOf(client.Get("/api/v1/disks")), 200);
}

TEST_F(Serve, ListingsAreThoseOfTheCommandLine) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(4, "4M");
    // The array is made before the server starts, so the first listings must already contain it.
    ASSERT_EQ(
        machine.Tool({"create", "stripe", "--level", "raid0", "--disks", "0,1", "--yes"}).exitCode,
        0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    // The expected side comes from running the command line on the same machine, so whole JSON
    // documents are compared and a field present on one side only makes the test fail.
    for (const char *listing : {"controllers", "disks", "arrays"}) {
        EXPECT_EQ(server.Get(std::string("/api/v1/") + listing), machine.Json({listing, "--json"}))
            << listing;
    }
    const Json arrays = machine.Json({"arrays", "--json"});
    // An array can be asked for by name or by number, and both must lead to the same object.
    EXPECT_EQ(server.Get("/api/v1/arrays/stripe")["array"], arrays["arrays"][0]);
    EXPECT_EQ(server.Get("/api/v1/arrays/0")["array"], arrays["arrays"][0]);
    EXPECT_EQ(server.Get("/api/v1/disks/2")["disk"], machine.Json({"disks", "--json"})["disks"][2]);

    // The removal of an unknown array is run only for its error text. The API sends the sentence
    // alone, so the "tkraid: " in front and the line end are put back before the two are compared.
    const ProcessResult missing = machine.Tool({"remove", "nosuch", "--yes"});
    const Json answer = server.Get("/api/v1/arrays/nosuch", 404);
    EXPECT_EQ("tkraid: " + answer["error"].get<std::string>() + "\n", missing.err);
    server.Get("/api/v1/disks/9", 404);

    // Disks 2 and 3 are free, so only their number limits the choice. A level that two disks
    // cannot form is still listed, with "allowed" false.
    const Json levels = server.Get("/api/v1/levels?disks=2,3");
    for (const Json &l : levels["levels"]) {
        const bool twoDiskLevel =
            l["level"] == "raid0" || l["level"] == "raid1" || l["level"] == "jbod";
        EXPECT_EQ(l["allowed"].get<bool>(), twoDiskLevel) << l.dump();
    }
    // Disk 0 is a member of the stripe, which rules out each level for the same reason. Disk 2 is
    // free and is not mentioned.
    const Json busy = server.Get("/api/v1/levels?disks=0,2");
    for (const Json &l : busy["levels"]) {
        EXPECT_EQ(l["reason"], "disk 0 belongs to the array \"stripe\".") << l.dump();
    }
}

// The state the console starts from names the disks a rebuild can write:
// free ones that fit a degraded mirror, never the system disk, none for a
// healthy array.
TEST_F(Serve, StateNamesTheDisksARebuildCanWrite) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    // Six disks cover the cases: 0 and 1 form the mirror, 2 and 3 the stripe, 4 becomes the system
    // disk and 5 stays free. Unplugging 1 degrades the mirror, so 5 is the one disk that may be
    // offered.
    LabMachine machine(6, "64M");
    ASSERT_EQ(machine.Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
              0);
    ASSERT_EQ(machine.Tool({"create", "s", "--level", "raid0", "--disks", "2,3", "--yes"}).exitCode,
              0);
    ASSERT_EQ(machine.Lab({"os-disk", "4"}).exitCode, 0);
    ASSERT_EQ(machine.Lab({"unplug", "1"}).exitCode, 0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    Json state;
    // The state may lag behind the server's start, so it is asked up to 100 times with 100 ms
    // between, about ten seconds. The size is tested first because arrays[0] is looked into only
    // once both arrays are there.
    for (int i = 0; i < 100; ++i) {
        state = server.Get("/api/v1/state");
        if (state["arrays"].size() == 2 && !state["arrays"][0]["rebuild_onto"].empty()) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(state["arrays"].size(), 2u) << state.dump();
    EXPECT_EQ(state["disks"], machine.Json({"disks", "--json"})["disks"]);
    for (const Json &a : state["arrays"]) {
        // Json{5} is an array with the single element 5, not the number 5, so it matches a list of
        // one disk.
        EXPECT_EQ(a["rebuild_onto"], a["name"] == "m" ? Json{5} : Json::array()) << a.dump();
    }
}

// An action through the API, with the body the console sends.
std::optional<Reply> Post(const Server &server, const std::string &path, const Json &body) {
    // Each call makes its own client, which lets several threads post at once. The reply is empty
    // when no answer came, so callers check it before they read its status or body.
    return server.Client().Post(path, body.dump());
}

TEST_F(Serve, RefusalsCarryTheCommandLineSentence) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(4, "4M");
    ASSERT_EQ(
        machine.Tool({"create", "taken", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
        0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    struct Case {
        Json body;
        std::vector<std::string> cli; // the same request on the command line
    };
    // The three requests fail for different reasons: disk 1 is already in an array, the name is
    // taken, and raid10 cannot be built from two disks.
    const std::vector<Case> cases = {
        {{{"name", "new"}, {"confirm", "new"}, {"level", "raid1"}, {"disks", {1, 2}}},
         {"create", "new", "--level", "raid1", "--disks", "1,2", "--yes"}},
        {{{"name", "taken"}, {"confirm", "taken"}, {"level", "raid0"}, {"disks", {2, 3}}},
         {"create", "taken", "--level", "raid0", "--disks", "2,3", "--yes"}},
        {{{"name", "new"}, {"confirm", "new"}, {"level", "raid10"}, {"disks", {2, 3}}},
         {"create", "new", "--level", "raid10", "--disks", "2,3", "--yes"}},
    };
    for (const Case &c : cases) {
        const ProcessResult cli = machine.Tool(c.cli);
        // The command line has to refuse first, or there would be no sentence to compare. Its
        // refusal also leaves the machine as it was for the same request through the API.
        ASSERT_EQ(cli.exitCode, 1) << cli.err;
        auto res = Post(server, "/api/v1/arrays", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 409) << res->body;
        const Json answer = Json::parse(res->body);
        EXPECT_EQ("tkraid: " + answer["error"].get<std::string>() + "\n", cli.err);
    }
    // Bodies that do not fit never reach the command line.
    for (const Json &body : std::vector<Json>{
             {{"name", "new"}, {"level", "raid1"}, {"disks", {2, 3}}}, // no typed confirmation
             {{"name", "new"}, {"confirm", "new"}, {"level", "raid7"}, {"disks", {2, 3}}},
             {{"name", "new"}, {"confirm", "new"}, {"level", "raid1"}, {"disks", "2,3"}},
             {{"name", 5}, {"confirm", "new"}, {"level", "raid1"}, {"disks", {2, 3}}}}) {
        auto res = Post(server, "/api/v1/arrays", body);
        EXPECT_EQ(StatusOf(res), 400) << body.dump();
    }
    // Post() above takes a Json value and can send only valid JSON, so the broken text goes
    // through the client directly.
    EXPECT_EQ(StatusOf(server.Client().Post("/api/v1/arrays", "[1,")), 400);
    // "take" is the beginning of "taken", so this also shows that a partial name does not count as
    // confirmation.
    auto remove = server.Client().Delete("/api/v1/arrays/taken", Json{{"confirm", "take"}}.dump());
    EXPECT_EQ(StatusOf(remove), 409);
    // One array is left, the one made at the start: no refused creation took effect and the
    // refused removal did not either.
    EXPECT_EQ(machine.Json({"arrays", "--json"})["arrays"].size(), 1u);
}

TEST_F(Serve, SparesAndMetricsComeFromTheWatchLoop) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(3, "4M");
    ASSERT_EQ(machine.Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
              0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    // Disks 0 and 1 are in the mirror, which leaves disk 2 as the only one that can become a
    // spare.
    auto added = Post(server, "/api/v1/spares", {{"disk", 2}});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200) << added->body;
    const Json spares = server.Get("/api/v1/spares");
    ASSERT_EQ(spares["spares"].size(), 1u) << spares.dump();
    EXPECT_EQ(spares["spares"][0]["disk"], 2);
    EXPECT_EQ(StatusOf(Post(server, "/api/v1/spares", {{"disk", 0}})), 409)
        << "an array member is no spare";

    std::string metrics;
    // The metrics may not be there right after the start, so the page is asked for up to 50 times
    // at 100 ms, about five seconds. The loop ends as soon as a name with the prefix appears.
    for (int i = 0; i < 50 && metrics.find("tkraid_") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        auto res = server.Client().Get("/metrics");
        ASSERT_TRUE(res);
        metrics = res->body;
    }
    EXPECT_NE(metrics.find("tkraid_"), std::string::npos) << metrics;
    // The first argument leaves the token out. The metrics are behind it like the rest of the API.
    EXPECT_EQ(StatusOf(server.Client(false).Get("/metrics")), 401);

    auto removed = server.Client().Delete("/api/v1/spares/2");
    EXPECT_EQ(StatusOf(removed), 200);
    EXPECT_TRUE(server.Get("/api/v1/spares")["spares"].empty());
}

// A person clicking "Make spare" on many disks quickly: every spare answered
// as done is in the file, and the file keeps what the person wrote in it.
TEST_F(Serve, SixteenSparesAddedAtOnceAreAllKept) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    // Two controllers with eight disks each give sixteen different spares.
    LabMachine machine(8, "4M", 2);
    const std::string config = machine.Dir() + "/../tkraid.toml";
    const std::string mine = "# kept by hand\n[notify]\nmail = \"ops@example.org\"\n";
    // The file is written before the server starts, with a comment and a table that have nothing
    // to do with spares, so a careless rewrite would lose them.
    std::ofstream(config) << mine;
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    std::vector<std::thread> clicks;
    // The vector gets its full size before any thread starts and is not resized later. Each thread
    // writes only its own element, so no lock is needed.
    std::vector<int> statuses(16, 0);
    for (int i = 0; i < 16; ++i) {
        // The number is copied because the loop goes on counting while the thread runs. The rest
        // is held by reference, so the threads must be joined before these variables go away.
        clicks.emplace_back([&, i] {
            // Click i stands for controller i / 8 and disk i % 8: click 11 is disk 3 on controller
            // 1.
            const std::string path = "/api/v1/spares?controller=" + std::to_string(i / 8);
            // The server runs 8 tasks at once and asks the rest to come back (503).
            for (int tries = 0; tries < 100 && statuses[i] != 200; ++tries) {
                statuses[i] = StatusOf(Post(server, path, {{"disk", i % 8}}));
                if (statuses[i] == 503) {
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }
    for (std::thread &t : clicks) {
        t.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(16, 200));
    EXPECT_EQ(server.Get("/api/v1/spares")["spares"].size(), 16u);
    // Position 0 means that the file still begins with the handwritten text, byte for byte, and
    // that the spares were added after it.
    EXPECT_EQ(ReadFile(config).find(mine), 0u) << ReadFile(config);
}

// Disk numbers are checked at their full width: a number that would wrap to
// a small one when narrowed is refused, as is every other out of range.
TEST_F(Serve, DiskNumbersOutsideTheirRangeAreRefused) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(4, "4M");
    ASSERT_EQ(machine.Tool({"create", "m", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
              0);
    // Unplugging a member leaves the mirror degraded, so the rebuild requests below have an array
    // that could really be rebuilt.
    ASSERT_EQ(machine.Lab({"unplug", "1"}).exitCode, 0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    struct Case {
        std::string path;
        Json body;
    };
    std::vector<Case> cases;
    // 4294967296 is 2^32 and would become 0 in 32 bits, and 4294967298 would become 2, a free disk
    // that would be accepted. The largest value, 2^64 - 1, would become -1. The others are out of
    // range as they stand or are not whole numbers.
    for (const Json &bad :
         {Json(std::uint64_t{4294967296}), Json(std::uint64_t{4294967298}), Json(14), Json(-1),
          Json(1.5), Json("2"), Json(std::uint64_t{18446744073709551615u})}) {
        // Each bad value is tried in the four places that take a disk number: as a member, a
        // spare, a rebuild target and a source disk. The rest of each body is valid, so the
        // refusal is due to the number.
        cases.push_back(
            {"/api/v1/arrays",
             {{"name", "n"}, {"confirm", "n"}, {"level", "raid1"}, {"disks", {bad, 3}}}});
        cases.push_back({"/api/v1/spares", {{"disk", bad}}});
        cases.push_back({"/api/v1/arrays/m/rebuild", {{"disk", bad}}});
        cases.push_back({"/api/v1/arrays",
                         {{"name", "n"},
                          {"confirm", "n"},
                          {"level", "raid1"},
                          {"disks", {2, 3}},
                          {"from_disk", bad}}});
    }
    // Cut to 32 bits these two would be 2 and 3, both free, and the request would quietly build a
    // mirror from disks nobody named.
    cases.push_back({"/api/v1/arrays",
                     {{"name", "n"},
                      {"confirm", "n"},
                      {"level", "raid1"},
                      {"disks", {std::uint64_t{4294967298}, std::uint64_t{4294967299}}}}});
    for (const Case &c : cases) {
        auto res = Post(server, c.path, c.body);
        EXPECT_EQ(StatusOf(res), 400) << c.path << " " << c.body.dump() << (res ? res->body : "");
    }
    const Json arrays = machine.Json({"arrays", "--json"});
    ASSERT_EQ(arrays["arrays"].size(), 1u);
    // The null is the place of the unplugged disk. It must still be empty, since no rebuild
    // request was allowed to fill it.
    EXPECT_EQ(arrays["arrays"][0]["members"], Json::parse("[0,null]"));
    EXPECT_TRUE(server.Get("/api/v1/spares")["spares"].empty());
}

// The API finds an array by its real name, and quotes a name it cannot find
// escaped, so that a line end in the path reaches no message as one.
TEST_F(Serve, ArraysAreFoundByTheirRealName) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(5, "4M");
    ASSERT_EQ(
        machine.Tool({"create", "first", "--level", "raid1", "--disks", "2,3", "--yes"}).exitCode,
        0);
    // In the C++ text the backslash is doubled, so the array's real name has three characters: a,
    // one backslash, b.
    ASSERT_EQ(
        machine.Tool({"create", "a\\b", "--level", "raid1", "--disks", "0,1", "--yes"}).exitCode,
        0);
    ASSERT_EQ(machine.Lab({"os-disk", "4"}).exitCode, 0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    // Numbers stay with their arrays here too: array 1 stays array 1.
    auto first = server.Client().Delete("/api/v1/arrays/0", Json{{"confirm", "first"}}.dump(),
                                        "application/json");
    // The array is addressed by its number, but the confirmation must still be its name.
    EXPECT_EQ(StatusOf(first), 200) << (first ? first->body : "");
    EXPECT_EQ(server.Get("/api/v1/arrays/1")["array"]["name"], "a\\b");
    EXPECT_EQ(StatusOf(server.Client().Get("/api/v1/arrays/0")), 404);
    // %5C is an encoded backslash, so the path carries the real name with one backslash.
    const Json shown = server.Get("/api/v1/arrays/a%5Cb");
    EXPECT_EQ(shown["array"]["name"], "a\\b") << shown.dump();
    // Two backslashes are the escaped spelling of the name, as a message might show it. The lookup
    // must not take that for the name itself.
    EXPECT_EQ(StatusOf(server.Client().Get("/api/v1/arrays/a%5C%5Cb")), 404);
    // %0A decodes to a line end, so the name asked for is x, a line end and y. The refusal has to
    // show it as the visible characters x\x0ay, which keeps the sentence on one line.
    auto unknown = Post(server, "/api/v1/arrays/x%0Ay/resync", Json::object());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 409) << unknown->body;
    const Json refusal = Json::parse(unknown->body);
    EXPECT_EQ(refusal["error"].get<std::string>().find('\n'), std::string::npos) << unknown->body;
    EXPECT_TRUE(Contains(refusal["error"].get<std::string>(), "x\\x0ay")) << unknown->body;

    auto removed = server.Client().Delete("/api/v1/arrays/a%5Cb", Json{{"confirm", "a\\b"}}.dump());
    EXPECT_EQ(StatusOf(removed), 200) << (removed ? removed->body : "");
    EXPECT_TRUE(machine.Json({"arrays", "--json"})["arrays"].empty());
}

// The console's creation over a disk with data checks what the disk holds
// as the command line does, and "truncate" is its --truncate.
TEST_F(Serve, CreationFromADiskRefusesToCutItsDataOff) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    if (std::system("command -v mke2fs >/dev/null") != 0) {
        GTEST_SKIP() << "e2fsprogs not installed";
    }
    LabMachine machine(2, "64M");
    // -F lets mke2fs work on an ordinary file without asking. Given no size, it makes the file
    // system fill the whole image, so its end reaches into the sectors that the mirror would take.
    ASSERT_EQ(
        std::system(
            ("mke2fs -q -F -t ext4 -b 1024 " + machine.Images()[0] + " >/dev/null 2>&1").c_str()),
        0);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    Json body{
        {"name", "m"}, {"confirm", "m"}, {"level", "raid1"}, {"disks", {0, 1}}, {"from_disk", 0}};
    auto refused = Post(server, "/api/v1/arrays", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    // 256 sectors of 512 bytes are 131072 bytes, which is the 128.0 KiB in the sentence.
    EXPECT_TRUE(Contains(Json::parse(refused->body)["error"].get<std::string>(),
                         "the last 256 sectors (128.0 KiB) would be lost"))
        << refused->body;
    EXPECT_TRUE(machine.Json({"arrays", "--json"})["arrays"].empty());
    // Only this field is added to the body that was just refused, so the different outcome is due
    // to it alone.
    body["truncate"] = true;
    auto created = Post(server, "/api/v1/arrays", body);
    ASSERT_TRUE(created);
    // The division keeps the class of the status: 409 gives 4 and fails, while 200 for an action
    // already done and 202 for one still running both pass.
    EXPECT_NE(created->status / 100, 4) << created->body;
}

TEST_F(Serve, NamesThatLookLikeOptionsStayNames) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(2, "4M");
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    // If the name reached a command line unguarded, "-y" would be read as an option and the array
    // would be left without its name. Finding an array called "-y" shows that it was passed on as
    // plain text.
    auto res = Post(server, "/api/v1/arrays",
                    {{"name", "-y"}, {"confirm", "-y"}, {"level", "raid0"}, {"disks", {0, 1}}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    const Json arrays = machine.Json({"arrays", "--json"});
    ASSERT_EQ(arrays["arrays"].size(), 1u);
    EXPECT_EQ(arrays["arrays"][0]["name"], "-y");
}

// Reads the stream until `done` says so or the time is up.
std::string ReadStream(const Server &server, const std::function<bool(const std::string &)> &done,
                       std::chrono::seconds limit) {
    std::string text;
    auto client = server.Client();
    // Asking for events after 0 starts at the beginning, so what happened between the action and
    // this connection is not missed.
    client.Stream(
        "/api/v1/events/stream?after=0", {},
        [&](std::string_view piece) {
            text.append(piece);
            // The whole text so far is tested, not the new piece, because a searched word may be
            // split between two pieces. Returning false ends the stream. If the limit ends it
            // first, the caller gets what had arrived and must check it.
            return !done(text);
        },
        limit);
    return text;
}

TEST_F(Serve, LongActionIsFollowedThroughItsTaskAndTheStream) {
    if (UnderWine()) {
        GTEST_SKIP() << kOwnMachine;
    }
    LabMachine machine(3, "64M");
    // One MiB of known data is put at the start of disk 0 before the mirror is created from that
    // disk, so that the copy can be checked at the end.
    const std::string data = Pattern(1024 * 1024, 7);
    machine.WriteImage(0, 0, data);
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    auto res = Post(server, "/api/v1/arrays",
                    {{"name", "mirror"},
                     {"confirm", "mirror"},
                     {"level", "raid1"},
                     {"disks", {0, 1}},
                     {"from_disk", 0}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const std::string location = res->Header("Location");
    // regex_match compares the whole string, so a host in front or anything after the task number
    // would fail.
    ASSERT_TRUE(std::regex_match(location, std::regex(R"(/api/v1/tasks/\d+)"))) << location;
    // The answer must come while the copy is still going on, which 64M disks leave time for.
    EXPECT_EQ(Json::parse(res->body)["task"]["state"], "running");

    const std::string stream = ReadStream(
        server,
        [](const std::string &t) {
            // The final state of the task and the TaskFinished event are separate messages.
            // Waiting for both avoids relying on which comes first.
            return t.find("\"state\":\"done\"") != std::string::npos &&
                   t.find("TaskFinished") != std::string::npos;
        },
        60s);
    // A message of the stream is a line with its kind followed by a line with its data. Both kinds
    // must appear: "task" for progress and "event" for entries of the event log.
    EXPECT_NE(stream.find("event: task\ndata: "), std::string::npos);
    EXPECT_NE(stream.find("\"percent\":100"), std::string::npos);
    EXPECT_NE(stream.find("event: event\ndata: "), std::string::npos);

    const Json task = server.Get(location)["task"];
    EXPECT_EQ(task["state"], "done");
    EXPECT_EQ(task["exit_code"], 0);
    EXPECT_EQ(task["percent"], 100);
    EXPECT_EQ(task["phase"], "migrating");
    EXPECT_TRUE(task["bytes_per_second"].is_number()) << task.dump();
    // The array is larger than the pattern, so only its first part is compared.
    EXPECT_EQ(machine.ReadArray(0).substr(0, data.size()), data);

    // The removal needs the array's name typed, and then is done at once.
    ASSERT_EQ(machine.Lab({"os-disk", "2"}).exitCode, 0);
    auto removed = server.Client().Delete("/api/v1/arrays/0", Json{{"confirm", "mirror"}}.dump());
    ASSERT_TRUE(removed);
    // Unlike the creation, which got 202 and a task to follow, the removal is finished when its
    // answer arrives.
    EXPECT_EQ(removed->status, 200) << removed->body;
    EXPECT_TRUE(machine.Json({"arrays", "--json"})["arrays"].empty());
    const Json events = server.Get("/api/v1/events?after=0&limit=500");
    std::vector<std::string> types;
    for (const Json &e : events["events"]) {
        types.push_back(e["event"]);
        // The server's own events name the array they are about, also the
        // end of a removal, when the array is gone.
        if (e["event"] == "TaskStarted" || e["event"] == "TaskFinished") {
            ASSERT_TRUE(e["array"].is_object()) << events.dump();
            EXPECT_EQ(e["array"]["name"], "mirror") << e.dump();
            EXPECT_EQ(e["controller"], 0) << e.dump();
        }
    }
    EXPECT_NE(std::find(types.begin(), types.end(), "TaskStarted"), types.end());
    // Exactly two are expected, one for the creation and one for the removal. The quick action is
    // thus recorded as a task too, though its caller never had to follow one.
    EXPECT_EQ(std::count(types.begin(), types.end(), "TaskFinished"), 2) << "create and remove";
}

// The console's history reads the event log from before the server started,
// newest first, a page at a time and filtered.
TEST_F(Serve, HistoryPagesBackThroughTheEventLog) {
    LabMachine machine(2, "64M");
    std::filesystem::create_directories(machine.Dir() + "/../state");
    {
        // The inner block closes the log, so all 25 lines are in the file before the server
        // starts.
        std::ofstream log(machine.Dir() + "/../state/events.jsonl");
        for (int n = 0; n < 25; ++n) {
            // Every fourth entry is critical, 0, 4 and so on up to 24, which makes seven. The
            // array name follows odd and even n, so a critical entry always belongs to "even". The
            // text holds n itself, which lets the checks below see the order.
            log << Json{{"schema", 1},
                        {"time", "2026-12-01T00:00:00.000Z"},
                        {"unix_time", 1796083200 + n},
                        {"event", n % 4 == 0 ? "DegradedArray" : "NewArray"},
                        {"severity", n % 4 == 0 ? "critical" : "info"},
                        {"controller", 0},
                        {"array", {{"index", 0}, {"id", 0}, {"name", n % 2 ? "odd" : "even"}}},
                        {"disk", nullptr},
                        {"text", std::to_string(n)}}
                       .dump()
                << "\n";
        }
    }
    Server server(machine);
    ASSERT_TRUE(server.Ok());
    const auto texts = [&](const std::string &query) {
        std::vector<std::string> out;
        std::string before;
        // Each answer gives the position from which the next, older page continues, and null when
        // there is none. The 25 entries need at least seven pages of four. The limit of 50 ends
        // the loop even if null never came.
        for (int page = 0; page < 50; ++page) {
            const Json answer = server.Get("/api/v1/events/history?limit=4&" + query + before);
            for (const Json &e : answer["events"]) {
                out.push_back(e["text"]);
            }
            if (answer["before"].is_null()) {
                break;
            }
            before = "&before=" + std::to_string(answer["before"].get<std::uint64_t>());
        }
        return out;
    };
    const std::vector<std::string> all = texts("");
    // The server may add events of its own, which are newer and come first. So the total is only a
    // lower bound, and the order is checked at the old end of the list.
    ASSERT_GE(all.size(), 25u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"2", "1", "0"}));
    // Seven matches do not fit on one page of four, so this also shows that the filter holds
    // across pages and that no match is lost or repeated between them.
    EXPECT_EQ(texts("severity=critical&array=even"),
              (std::vector<std::string>{"24", "20", "16", "12", "8", "4", "0"}));
    // Both conditions must hold at once. The log has DegradedArray entries and entries for "odd",
    // but none that is both, so the list is empty.
    EXPECT_EQ(texts("event=DegradedArray&array=odd"), std::vector<std::string>{});
    // An unknown severity is an error and not a filter that matches nothing, so a typing mistake
    // is not taken for an empty history.
    EXPECT_EQ(StatusOf(server.Client().Get("/api/v1/events/history?severity=loud")), 400);
}

} // namespace
} // namespace tkraid::testing
