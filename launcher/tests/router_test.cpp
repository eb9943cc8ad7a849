// The command router: name matching, argument reading and its texts, the
// commands whose bodies live in the router, inline against task commands.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "command_router.h"
#include "install_sessions.h"
#include "launcher_config.h"
#include "layout.h"
#include "play/game_watch.h"
#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;

// Calls a command and waits for its answer (task commands answer later; the test's timeout
// bounds one that never comes).
Answer call(App& app, const std::string& name, const std::string& args = "{}") {
    // The promise is shared because a lambda holding a move-only promise by value could not be
    // copied. Shared ownership also keeps it alive for a task thread that is still inside
    // set_value when get() has already returned here.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    const auto parsed = parse_json_marking_repeats(args);
    EXPECT_TRUE(parsed.ok()) << args;
    // A false return means that no handler took the name, so nothing would ever fulfil the
    // promise. Answering here keeps get() below from waiting for good.
    if (!invoke_handler(app, name, parsed.value(), [promise](Answer a) { promise->set_value(std::move(a)); }))
        return Answer::error(command_not_found(name));
    return future.get();
}

// gtest builds a new fixture object for each test, so each one starts with its own empty home and
// its own App. app is declared after home and is therefore destroyed first, while the directory
// still exists.
class Router : public ::testing::Test {
  protected:
    // The last argument, 1, overwrites a value already in the environment. Without that,
    // save_config and get_config could work on the configuration of the user who runs the tests.
    void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
    TempDir home;
    App app;
};

TEST_F(Router, NamesMatchExactly) {
    // Near misses: other case, a cut-off prefix, one trailing character too many, a trailing
    // space, nothing at all and an overlong word. A lookup that folds case, trims or accepts
    // prefixes fails on at least one of them.
    for (const char* name :
         {"Play", "PLAY", "pla", "mods_cancel_install_", "get_config ", "", "abcdefghijklmnopqrstu"}) {
        const Answer a = call(app, name);
        EXPECT_EQ(a.kind, Answer::Kind::Error);
        // The name is echoed untouched, so the empty one gives "Command  not found" with two
        // spaces.
        EXPECT_EQ(a.body, std::string("Command ") + name + " not found");
    }
    // Comparing addresses, not names, means the lookup must return this very table entry. If two
    // entries shared a name, only one could be found and the other would fail here.
    for (const CommandInfo& c : command_table())
        EXPECT_EQ(find_command(c.name), &c) << c.name;
}

TEST_F(Router, ArgumentErrors) {
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    };
    // An absent required key has its own sentence, while a value that is present but unusable
    // gives "invalid args" with the argument and the command. For page, -1 is an invalid type, but
    // 4294967296, one more than the largest unsigned 32-bit number, is an invalid value. Faults
    // inside lists name the item, counted from 0. In the last row romfs is also wrong, yet folder
    // is the one reported.
    const Case cases[] = {
        {"validate_dump", "{}", "command validate_dump missing required key path"},
        {"validate_dump", R"({"path":5})",
         "invalid args `path` for command `validate_dump`: invalid type: integer `5`, expected a string"},
        {"validate_dump", R"({"path":null})",
         "invalid args `path` for command `validate_dump`: invalid type: null, expected a string"},
        {"pick_folder", R"({"start":"/"})", "command pick_folder missing required key title"},
        {"pick_nup", R"({"start":7})",
         "invalid args `start` for command `pick_nup`: invalid type: integer `7`, expected a string or null"},
        {"mods_browse", R"({"source":"a","sort":"b","query":"c","page":-1})",
         "invalid args `page` for command `mods_browse`: invalid type: integer `-1`, expected an unsigned "
         "32-bit "
         "integer"},
        {"mods_browse", R"({"source":"a","sort":"b","query":"c","page":4294967296})",
         "invalid args `page` for command `mods_browse`: invalid value: integer `4294967296`, expected an "
         "unsigned "
         "32-bit integer"},
        {"mods_install", R"({"session":"s","picks":[{"rel":""}],"win":true})",
         "invalid args `picks` for command `mods_install`: item 0: missing field `name`"},
        {"write_settings", R"({"edits":[["game","a","b"]]})",
         "invalid args `edits` for command `write_settings`: item 0: invalid length 3, expected a settings "
         "edit of 4 "
         "fields"},
        {"save_config", R"({"config":{"jobs":1,"jobs":2}})",
         "invalid args `config` for command `save_config`: duplicate field `jobs`"},
        {"save_config", R"({"config":{"jobs":"4"}})",
         "invalid args `config` for command `save_config`: field `jobs`: invalid type: string \"4\", "
         "expected an "
         "unsigned 32-bit integer"},
        {"validate_dump", R"({"path":"a","path":"b"})",
         "invalid args `path` for command `validate_dump`: duplicate field `path`"},
        // The first failing argument wins, in parameter order.
        {"mods_set_parts", R"({"romfs":1})", "command mods_set_parts missing required key folder"},
    };
    for (const Case& c : cases) {
        const Answer a = call(app, c.command, c.args);
        EXPECT_EQ(a.kind, Answer::Kind::Error) << c.command << " " << c.args;
        EXPECT_EQ(a.body, c.text) << c.command << " " << c.args;
    }
}

// The reader takes the whole text: a NUL byte ends nothing, and nesting is
// bounded before anything copies or writes the value recursively.
TEST(OutsideJson, NulBytesAndDeepNestingAreRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL, where a plain literal turned into a std::string
    // would end at it. The object before it, {"jobs":3}, is ten characters long, so the NUL sits
    // at offset 10.
    EXPECT_EQ(parse_json_marking_repeats("{\"jobs\":3}\0junk"s).error(), "a NUL byte at offset 10");
    // A NUL within a quoted string is refused as well, not just one after the value.
    EXPECT_FALSE(parse_json_marking_repeats("\"a\0b\""s).ok());
    // nest(3) gives [[[]]], so n is the exact depth.
    const auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // The limit itself is still allowed; the first refused depth is one more.
    EXPECT_TRUE(parse_json_marking_repeats(nest(kMaxJsonDepth)).ok());
    EXPECT_EQ(parse_json_marking_repeats(nest(100000)).error(), "nested deeper than 64 levels");
    // Brackets inside strings are text.
    EXPECT_TRUE(parse_json_marking_repeats("[\"" + std::string(200, '[') + "\\\"{\"]").ok());
}

// Each part proves that arguments were accepted by the refusal that follows: the answer has to be
// a sentence from the command's body, which is reached only once the arguments have been read.
TEST_F(Router, RecordsReadAsObjectsOrArraysAndOptionalArgumentsMayBeLeftOut) {
    // Well-formed arguments reach the body: here the folders' refusal, or the unbuilt
    // subsystems' one sentence.
    const Answer pipelines = call(app, "build_pipelines");
    EXPECT_EQ(pipelines.kind, Answer::Kind::Error);
    // Argument errors and the not-found text all quote the command name, so its absence shows that
    // the refusal came from the body.
    EXPECT_EQ(pipelines.body.find("build_pipelines"), std::string::npos)
        << "no argument error: " << pipelines.body;
    // An explicit null must count the same as leaving the optional argument out.
    EXPECT_EQ(call(app, "build_pipelines", R"({"force":null})").body, pipelines.body);
    LauncherConfig no_checkout;
    // An existing directory with no checkout in it, so that write_settings stops at the folder
    // check and changes no settings.
    no_checkout.repo_dir = home.path().string();
    ASSERT_TRUE(save_config(no_checkout));
    // The first edit is an array of four fields, the second an object with a member nobody asked
    // for. Were either form refused, the answer would be an "invalid args" text instead of the
    // folder problem.
    EXPECT_EQ(
        call(app, "write_settings",
             R"({"edits":[["game","a","b","c"],{"file":"x","section":"s","key":"k","value":"v","extra":1}]})")
            .body,
        repo_problem(no_checkout));
    const char* item =
        R"({"source":"gamebanana","id":"1","name":"n","author":"a","summary":"s","page_url":"p","updated_at":3})";
    // The same kind of record by position, with nulls holding the places of absent values.
    // Browsing is off in the default configuration and the one saved above leaves it so, which
    // ends the command before any download.
    const char* file = R"(["9","f.zip","https://x/f.zip",10,null,null,4])";
    EXPECT_EQ(call(app, "mods_download", std::string(R"({"item":)") + item + R"(,"file":)" + file + "}").body,
              "Browsing mods is off: turn it on in Settings, Launcher.");
}

TEST_F(Router, ConfigRoundTripKeepsOrderDefaultsAndIgnoresUnknownMembers) {
    const Answer fresh = call(app, "get_config");
    ASSERT_EQ(fresh.kind, Answer::Kind::Json);
    // Nothing has been saved yet, so these are the defaults. Comparing the whole text also pins
    // the order of the members, which a comparison of parsed values could miss.
    EXPECT_EQ(
        fresh.body,
        R"({"repo_dir":"","dump_dir":"","game_dir":"","jobs":0,"minimize_on_play":false,"skip_update_check":false,)"
        R"("runner":"","lang":"","game_art":false,"build_pipelines":false,"pipelines_driver":"",)"
        R"("pipelines_cold_log":0,"mods_browse":false,"mods_registry":""})");
    // Only two known members are given. The others must come back with their defaults, game_art
    // standing for them below, and wallpaper must be neither refused nor stored.
    const Answer saved = call(app, "save_config", R"({"config":{"lang":"zh-CN","jobs":6,"wallpaper":"x"}})");
    ASSERT_EQ(saved.kind, Answer::Kind::Json) << saved.body;
    EXPECT_EQ(saved.body, "null");
    const ojson got = ojson::parse(call(app, "get_config").body);
    EXPECT_EQ(got["lang"], "zh-CN");
    EXPECT_EQ(got["jobs"], 6);
    EXPECT_EQ(got["game_art"], false);
    EXPECT_FALSE(got.contains("wallpaper"));
}

TEST_F(Router, CancelInstallDropsOnlyAKnownSession) {
    // An unknown session also answers null, so the answer cannot show whether anything was
    // dropped. That is why the known session is checked below through the registry and the disk.
    EXPECT_EQ(call(app, "mods_cancel_install", R"({"session":"nope"})").body, "null");
    const auto staging = home / "mods/.staging-1";
    testing::write_file(staging / "a.txt", "x");
    add_install_session("s1", staging);
    EXPECT_EQ(call(app, "mods_cancel_install", R"({"session":"s1"})").body, "null");
    EXPECT_FALSE(has_install_session("s1"));
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(Router, StatusCommandsAnswerTheManagedStates) {
    EXPECT_EQ(
        call(app, "update_status").body,
        R"({"state":"idle","phase":"","done":0,"total":0,"message":"","version":"","rebuild":null,"rebuild_reason":""})");
    GameStatus g;
    g.state = "exited";
    g.code = 3;
    // The state is put in directly, with no game started. The comparison shows that the command
    // passes on the managed state unchanged; it does not pin the JSON layout, since both sides use
    // the same writer.
    app.play.set(g);
    EXPECT_EQ(call(app, "game_status").body, game_status_json(g));
}

// A dialog facility that blocks until released, to show tasks do not hold the caller.
class GateDialogs : public DialogFacility {
  public:
    std::optional<DialogChoice> pick(const DialogRequest&) override {
        gate.wait();
        return answer;
    }
    // A shared_future, because two pickers wait on the one gate at the same time and a single
    // promise has to release both. gate and answer are set before any task starts, so the tasks
    // only read them.
    std::shared_future<void> gate;
    std::optional<DialogChoice> answer;
};

TEST_F(Router, TaskCommandsRunOffTheCallersThreadAndInlineOnesDoNotWait) {
    GateDialogs dialogs;
    std::promise<void> open;
    dialogs.gate = open.get_future().share();
    dialogs.answer = DialogChoice{std::string("/x")};
    app.dialogs = &dialogs;
    std::promise<std::thread::id> where;
    auto answered = where.get_future();
    const auto caller = std::this_thread::get_id();
    // If the picker ran on this thread, the call would block on a gate that only this thread opens
    // further down, and the test would hang until its timeout.
    ASSERT_TRUE(invoke_handler(app, "mods_pick_folder", ojson::object(),
                               [&](Answer) { where.set_value(std::this_thread::get_id()); }));
    std::promise<void> second;
    ASSERT_TRUE(invoke_handler(app, "pick_nup", ojson::object(), [&](Answer) { second.set_value(); }));
    // Both pickers are waiting; an inline command still answers at once.
    bool inline_answered = false;
    invoke_handler(app, "game_status", ojson::object(), [&](Answer) { inline_answered = true; });
    // Read without waiting: an inline command must have called back before invoke_handler returns.
    EXPECT_TRUE(inline_answered);
    open.set_value();
    EXPECT_NE(answered.get(), caller);
    // The second picker still uses dialogs and second, both locals of this test, so the test must
    // not end before it has answered.
    second.get_future().wait();
}

// Records each request and returns a scripted choice. An empty next stands for a cancelled dialog,
// while a DialogChoice holding nullopt is a choice with no local path. pick may run on a task
// thread, so requests is read only after call() has returned with the answer.
class ScriptDialogs : public DialogFacility {
  public:
    std::optional<DialogChoice> pick(const DialogRequest& r) override {
        requests.push_back(r);
        return next;
    }
    std::optional<DialogChoice> next;
    std::vector<DialogRequest> requests;
};

TEST_F(Router, PickersBuildTheirDialogsAndRenderTheChoice) {
    ScriptDialogs d;
    app.dialogs = &d;
    TempDir dir;
    testing::write_file(dir / "file.txt", "x");
    std::filesystem::create_directory_symlink(dir.path(), dir / "link");
    struct StartCase {
        std::string start;
        bool used;
    };
    // start is spliced into the arguments as raw JSON, hence the bare null and the dump() that
    // quotes and escapes the paths. A directory or a link to one is used; a plain file or a
    // missing path is dropped, and the dialog still opens without a start.
    const StartCase starts[] = {{"null", false},
                                {ojson(dir.path().string()).dump(), true},
                                {ojson((dir / "link").string()).dump(), true},
                                {ojson((dir / "file.txt").string()).dump(), false},
                                {ojson((dir / "missing").string()).dump(), false}};
    for (const StartCase& s : starts) {
        // next is still empty, so each of these calls ends as cancelled and only the request
        // matters. Clearing keeps the count at one per case.
        d.requests.clear();
        call(app, "pick_folder", R"({"title":"Dump folder","start":)" + s.start + "}");
        ASSERT_EQ(d.requests.size(), 1u);
        EXPECT_TRUE(d.requests[0].folder);
        EXPECT_EQ(d.requests[0].title, "Dump folder");
        EXPECT_EQ(d.requests[0].start.has_value(), s.used) << s.start;
    }
    // The two folder pickers differ: pick_folder turns backslashes into slashes, mods_pick_folder
    // returns the path as chosen. The doubled backslashes in its answer are JSON escaping of
    // single ones.
    d.next = DialogChoice{std::string("D:\\Mods\\Pack")};
    EXPECT_EQ(call(app, "pick_folder", R"({"title":"t"})").body, R"("D:/Mods/Pack")");
    EXPECT_EQ(call(app, "mods_pick_folder").body, R"("D:\\Mods\\Pack")");
    EXPECT_EQ(d.requests.back().title, "Choose a mod folder");
    // The byte 0xff cannot occur in UTF-8, which JSON text requires. It comes back as U+FFFD, the
    // bytes ef bf bd, instead of making the answer fail.
    d.next = DialogChoice{std::string("/games/bad\xff.nup")};
    EXPECT_EQ(call(app, "pick_nup").body, "\"/games/bad\xef\xbf\xbd.nup\"");
    EXPECT_EQ(d.requests.back().title, "Choose your .nup package");
    EXPECT_EQ(d.requests.back().filters, (std::vector<FileFilter>{{"NUP package", {"nup"}}}));
    d.next = DialogChoice{std::nullopt}; // a URL, not a local path
    EXPECT_EQ(call(app, "mods_pick_archive").body, "null");
    EXPECT_EQ(d.requests.back().filters, (std::vector<FileFilter>{{"Mod archive", {"zip", "7z"}}}));
    EXPECT_FALSE(d.requests.back().folder);
    d.next.reset(); // cancelled
    EXPECT_EQ(call(app, "pick_folder", R"({"title":"t"})").body, "null");
}

} // namespace
} // namespace tervalis

namespace tervalis {
namespace {

// The mod commands with a configured game folder: inspect a zip made by the
// real tool, install it, list it; changes are refused while the set-up runs.
TEST_F(Router, ModCommandsInstallListAndGuard) {
    TempDir game, work, repo;
    testing::write_file(repo / "recomp/games/qorn/config.py", "");
    testing::write_file(repo / "runtime/CMakeLists.txt", "");
    LauncherConfig config;
    config.repo_dir = repo.path().string();
    config.game_dir = game.path().string();
    ASSERT_TRUE(save_config(config));
    testing::write_file(work / "src/romfs/data/greeting.txt", "hi");
    int status = -1;
    // Zipping from inside src puts romfs/ at the top of the archive, so the mod is the archive's
    // root. The quoting is needed for the space in "Cool Mod.zip", and that file name is where the
    // candidate's name comes from.
    testing::run_command("cd " + testing::shell_quote((work / "src").string()) + " && zip -qr " +
                             testing::shell_quote((work / "Cool Mod.zip").string()) + " . >/dev/null",
                         &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(call(app, "mods_progress").body, "null");
    const Answer inspected =
        call(app, "mods_inspect", ojson{{"path", (work / "Cool Mod.zip").string()}}.dump());
    ASSERT_EQ(inspected.kind, Answer::Kind::Json) << inspected.body;
    const ojson inspection = ojson::parse(inspected.body);
    EXPECT_EQ(inspection["candidates"][0]["name"], "Cool Mod");
    // The session from the inspection links the two steps. An empty rel picks the archive's root,
    // and the extra braces around the pick make picks an array of one object.
    const Answer installed = call(app, "mods_install",
                                  ojson{{"session", inspection["session"]},
                                        {"picks", {{{"rel", ""}, {"name", "Cool Mod"}}}},
                                        {"win", false}}
                                      .dump());
    EXPECT_EQ(installed.body, R"({"names":["Cool Mod"],"needs_setup":false,"note":null})");
    const ojson list = ojson::parse(call(app, "mods_list").body);
    ASSERT_EQ(list["mods"].size(), 1u);
    EXPECT_EQ(list["mods"][0]["folder"], "Cool Mod");
    // Empty output means that the install left none of its working entries behind in the mods
    // folder.
    EXPECT_EQ(testing::run_command("find " + testing::shell_quote((game / "mods").string()) +
                                   " -name '.tv-install-*'"),
              "");

    {
        // Only the state text is changed; no set-up really runs. The block releases the mutex
        // before the next call, so a command that needs it to read the state is not held up.
        std::lock_guard lock(app.setup->status_mutex);
        app.setup->status.state = "running";
    }
    const Answer refused = call(app, "mods_delete", R"({"folder":"Cool Mod"})");
    EXPECT_EQ(refused.kind, Answer::Kind::Error);
    EXPECT_EQ(refused.body, "Set up is running: wait for it, then change the mods.");
    EXPECT_EQ(ojson::parse(call(app, "mods_list").body)["mods"].size(), 1u); // listing is never refused
    {
        std::lock_guard lock(app.setup->status_mutex);
        app.setup->status.state = "idle";
    }
    // The same request succeeds once the state is idle, so the earlier refusal hung on the state
    // alone and left the mod in place.
    EXPECT_EQ(call(app, "mods_delete", R"({"folder":"Cool Mod"})").body, "null");
    EXPECT_EQ(call(app, "mods_reorder", R"({"order":[]})").body, "{}");
}

// A stand-in game that runs until the test lets it end: the list still
// answers, every changing command refuses with the guard's text and the mods
// folder stays as it was.
TEST_F(Router, ModChangesRefuseWhileTheGameRuns) {
    namespace fs = std::filesystem;
    testing::write_file(home / "repo/recomp/games/qorn/config.py", "");
    testing::write_file(home / "repo/runtime/CMakeLists.txt", "");
    const fs::path run = home / "run";
    testing::write_file(run / "mods/Alpha/romfs/a.bin", "x");
    LauncherConfig config;
    config.repo_dir = (home / "repo").string();
    config.game_dir = run.string();
    ASSERT_TRUE(save_config(config));
    const fs::path exe = run / "Tervalis";
    // The script looks for a file named go beside itself every 0.05 seconds, so the test decides
    // when the game ends and no check below races against its exit.
    testing::write_file(exe, "#!/bin/sh\nwhile [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\n");
    fs::permissions(exe, fs::perms::owner_all);

    std::promise<void> exited;
    // More than one event may match, and a second set_value on a promise throws.
    std::once_flag once;
    // Registered before the game starts, so that its exit cannot be missed.
    const auto id = app.events.listen([&](const std::string& name, const std::string& payload) {
        if (name == "game-status" && payload.find("\"exited\"") != std::string::npos)
            std::call_once(once, [&] { exited.set_value(); });
    });
    ASSERT_TRUE(play::start_game(app, exe, run, run, false));
    const std::string guard = "The game is running: close it first, then change the mods.";
    EXPECT_NE(call(app, "mods_list").body.find("\"folder\":\"Alpha\""), std::string::npos);
    // The arguments are well formed, so reading them is not what fails. The archive and the
    // session do not exist, yet the guard's text is expected, which means the guard has to come
    // before either is looked up.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"mods_delete", R"({"folder":"Alpha"})"},
             {"mods_set_parts", R"({"folder":"Alpha","romfs":false,"exefs":false})"},
             {"mods_reorder", R"({"order":["Alpha"]})"},
             {"mods_inspect", R"({"path":"/nonexistent.zip"})"},
             {"mods_install", R"({"session":"s","picks":[],"win":false})"}})
        EXPECT_EQ(call(app, name, args).body, guard) << name;
    EXPECT_TRUE(fs::exists(run / "mods/Alpha/romfs/a.bin"));
    // The mod was created without a mod.ini, so finding none shows that no refused command wrote
    // one there.
    EXPECT_FALSE(fs::exists(run / "mods/Alpha/mod.ini"));
    testing::write_file(run / "go", "");
    // Waiting for the exit keeps home, which holds the running script, from being removed under
    // it.
    exited.get_future().wait();
    // The listener refers to exited and once, which end with this test, while app outlives them.
    app.events.unlisten(id);
}

} // namespace
} // namespace tervalis
