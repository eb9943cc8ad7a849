// The release check and the self-update against the test's own HTTPS server:
// real curl, real bsdtar, packages made by zip, digests from sha256sum, and
// the swap with its rollback on scratch launcher folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "events.h"
#include "https_rig.h"
#include "platform/tool_names.h"
#include "startup.h"
#include "test_support.h"
#include "update/curl_request.h"
#include "update/net_settings.h"
#include "update/release_check.h"
#include "update/self_update.h"

namespace tervalis::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpsRig;
using testing::run_command;
using testing::shell_quote;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// sha256sum prints 64 hex digits and then the file name; only the digits are kept. If the command
// prints nothing, the result is empty and matches no digest.
std::string sha256sum(const fs::path& file) {
    return run_command("sha256sum " + shell_quote(file.string())).substr(0, 64);
}

TEST(ReleaseCheck, VersionsParseAndCompareMajorFirst) {
    struct Case {
        const char* text;
        std::optional<Version> want;
    };
    // Leading blanks and v's of either case are skipped, at most three parts are read, and a
    // missing or unreadable later part counts as 0, so "1.x" is 1.0.0. The first part has to be
    // readable: 18446744073709551616 is 2^64, one more than 64 bits hold, and gives no version,
    // while a second part that is too large only becomes 0.
    const Case cases[] = {
        {"v1.4.0", Version{1, 4, 0}},
        {"vv1.2", Version{1, 2, 0}},
        {"V2", Version{2, 0, 0}},
        {" 1.2.3-rc1 ", Version{1, 2, 3}},
        {"1.x", Version{1, 0, 0}},
        {"1.2.3.4", Version{1, 2, 3}},
        {"x1.2", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1.99999999999999999999", Version{1, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_version(c.text), c.want) << c.text;
    EXPECT_TRUE(is_newer("1.4.0", "1.3.9"));
    // The missing third part reads as 0, so both sides are equal, and equal is not newer.
    EXPECT_FALSE(is_newer("1.4", "1.4.0"));
    EXPECT_TRUE(is_newer("2", "1.9.9"));
    EXPECT_TRUE(is_newer("2.0.1", "2.0.0-rc1"));
    // Text that is no version makes the answer false on either side, so it can neither offer an
    // update nor be replaced by one.
    EXPECT_FALSE(is_newer("beta", "0.0.1"));
    EXPECT_FALSE(is_newer("1.0.0", "two"));
}

TEST(ReleaseCheck, TheReleaseRecordAndItsPackageComeFromTheAnswer) {
    const auto answer = ojson::parse(R"({
    "tag_name": "v1.5.0", "name": "", "body": "a\r\nb", "html_url": "https://r/1",
    "assets": [
      {"name": "Tervalis-1.5.0-win64.zip.sha256", "browser_download_url": "https://r/sum", "size": 64},
      {"name": "other-1.5.0-win64.zip", "browser_download_url": "https://r/other", "size": 5},
      {"name": "qorn-recomp-1.5.0-win64.zip", "browser_download_url": "https://r/pkg", "size": 1234,
       "digest": "sha256:ABCDEF"},
      {"name": "Tervalis-1.5.0-win64.zip", "browser_download_url": "https://r/late", "size": 1}]})");
    // Of the four assets, the first ends in .sha256 and the second has a foreign name. The third
    // and fourth both fit, and the earlier one in the list wins. On the way the tag loses its v,
    // the empty name falls back to the tag, CR LF becomes LF, and the digest loses its prefix and
    // turns lower case.
    const Release r = release_from_answer(answer, "-win64.zip");
    EXPECT_EQ(r, (Release{"1.5.0", "v1.5.0", "a\nb", "https://r/1", "qorn-recomp-1.5.0-win64.zip",
                          "https://r/pkg", 1234, "abcdef"}));
    EXPECT_EQ(
        release_to_json(r).dump(),
        R"({"version":"1.5.0","name":"v1.5.0","notes":"a\nb","page":"https://r/1","asset_name":"qorn-recomp-1.5.0-win64.zip","asset_url":"https://r/pkg","size":1234,"sha256":"abcdef"})");

    struct Case {
        const char* what;
        const char* json;
        Release want;
    };
    // Fields of the wrong kind count as absent and do not fail the whole answer: a tag that is a
    // number gives empty text and a size of -1 gives 0. The digest prefix is compared with case,
    // so "SHA256:aa" leaves the checksum empty, which the update later refuses to install.
    const Case cases[] = {
        {"no assets, tag as name",
         R"({"tag_name":"2.0","name":"Big"})",
         {"2.0", "Big", "", "", "", "", 0, ""}},
        {"upper-case digest prefix",
         R"({"tag_name":3,"assets":[{"name":"Tervalis-x-win64.zip","size":-1,"digest":"SHA256:aa"}]})",
         {"", "", "", "", "Tervalis-x-win64.zip", "", 0, ""}},
        {"not an object", "[1]", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(release_from_answer(ojson::parse(c.json), "-win64.zip"), c.want) << c.what;
}

TEST(ToolNames, PackageAndSystemToolRowsOfBothSystems) {
    // The Windows row is plain data that can be read and passed as an argument on any system, so
    // its names are checked here too.
    const platform::ToolNames& w = platform::kWindowsToolNames;
    EXPECT_EQ(w.curl, "curl.exe");
    EXPECT_EQ(w.tar, "tar.exe");
    EXPECT_EQ(w.launcher_exe, "Tervalis-launcher.exe");
    EXPECT_EQ(w.old_launcher_exe, "qorn-launcher.exe");
    EXPECT_EQ(w.runtime_lib, "qorn_rt.dll");
    EXPECT_EQ(w.package_python, "python/python.exe");
    EXPECT_EQ(w.package_asset_suffix, "-win64.zip");
    EXPECT_EQ(std::string(w.system_root_env), "SystemRoot");
    EXPECT_EQ(platform::kToolNames.curl, "curl");
    EXPECT_EQ(platform::kToolNames.tar, "bsdtar");
    EXPECT_EQ(net::system32_tool("curl"), "curl") << "a search-path look-up here";

    // The Windows rule as data: the system folder's file when it is there.
    TempDir dir;
    // Backslashes are ordinary characters in file names here, so the next line makes a single file
    // in the scratch folder whose name contains "Windows\System32\curl.exe". The look-up finds it
    // because it joins the same text.
    const std::string root = (dir / "Windows").string();
    write_file(root + "\\System32\\curl.exe", "");
    setenv("SystemRoot", root.c_str(), 1);
    EXPECT_EQ(net::system32_tool("curl.exe", w), root + "\\System32\\curl.exe");
    // No tar.exe was written, so the bare name comes back and is left to the search path.
    EXPECT_EQ(net::system32_tool("tar.exe", w), "tar.exe");
    unsetenv("SystemRoot");
    EXPECT_EQ(net::system32_tool("curl.exe", w), "curl.exe") << "C:\\Windows\\System32 is not there";
}

TEST(Sha256, EqualsSha256sum) {
    TempDir dir;
    // Empty, one byte, then one below, exactly at and one above 1 MiB, and last a length of many
    // MiB with a rest of 3 bytes. Code that reads in blocks tends to go wrong at such edges.
    for (size_t size : {size_t{0}, size_t{1}, (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{1} << 20) + 1,
                        (size_t{37} << 20) + 3}) {
        std::string bytes(size, '\0');
        // The bytes depend on their position. Moving on by 2^20 flips bit 20 of the product, which
        // is the top bit of the byte kept, so neighbouring 1 MiB blocks differ and a block that is
        // skipped or read twice changes the digest.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        const fs::path file = dir / ("f" + std::to_string(size));
        write_file(file, bytes);
        const auto got = sha256_file(file);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, sha256sum(file)) << size;
    }
    EXPECT_EQ(sha256_file(dir / "none").error(),
              "cannot read " + (dir / "none").string() + ": No such file or directory");
}

// A release answer and its package on the rig.
class Releases : public ::testing::Test {
  protected:
    // Each test has a rig of its own, so the address has to be set anew every time. The reload
    // comes last because the settings must take in the three variables just set; otherwise
    // requests would go to the host that was known before.
    void SetUp() override {
        setenv("TERVALIS_RELEASE_API", rig.base().c_str(), 1);
        setenv("TERVALIS_RELEASE_OWNER", "owner", 1);
        setenv("TERVALIS_RELEASE_REPO", "repo", 1);
        net::reload_net_settings();
    }

    HttpsRig rig;
};

TEST_F(Releases, TheCheckAsksTheReleaseHostAndNamesItsFailures) {
    // The suffix comes from this system's row, so the check accepts the asset on whichever system
    // the test runs.
    const std::string asset = "Tervalis-1.4.0" + std::string(platform::kToolNames.package_asset_suffix);
    rig.routes({{"/repos/owner/repo/releases/latest",
                 {{"body", ojson{{"tag_name", "v1.4.0"},
                                 {"assets",
                                  {{{"name", asset},
                                    {"browser_download_url", rig.base() + "/p"},
                                    {"size", 7},
                                    {"digest", "sha256:00ff"}}}}}
                               .dump()}}}});
    const auto got = fetch_latest_release("1.3.9", true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["current"], "1.3.9");
    EXPECT_EQ((*got)["newer"], true);
    EXPECT_EQ((*got)["package"], true);
    EXPECT_EQ((*got)["latest"]["asset_name"], asset);
    EXPECT_EQ((*got)["latest"]["sha256"], "00ff");
    const auto requests = rig.requests();
    // An answer that arrives is not asked for again; the count further down relies on this.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"], "GET /repos/owner/repo/releases/latest HTTP/1.1");
    EXPECT_EQ(requests[0]["headers"]["Accept"], "application/vnd.corvane+json");
    EXPECT_EQ(requests[0]["headers"]["User-Agent"], "qorn-launcher");

    // The transfer succeeds and the parsing fails, which has a message of its own. `rfind` from
    // position 0 is a test of the beginning only, since the parser's own words follow.
    rig.routes({{"/repos/owner/repo/releases/latest", {{"body", "<html>"}}}});
    EXPECT_EQ(fetch_latest_release("1.0.0", false).error().rfind("Corvane sent an unexpected answer: ", 0),
              0u);
    // Setting routes replaces the earlier ones, so with an empty table the server answers 404 to
    // every path.
    rig.routes(ojson::object());
    // curl retries twice and names each failure; the last line is the sentence.
    EXPECT_EQ(fetch_latest_release("1.0.0", false).error(),
              "Could not reach Corvane: curl: (22) The requested URL returned error: 404");
    // The rig goes on counting when its routes change: one request for the good answer, one for
    // the page that was no JSON, and three for the 404, the first try and two retries.
    EXPECT_EQ(rig.count("/repos/owner/repo/releases/latest"), 5u);
    // A server whose certificate this system does not trust.
    setenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
    // The system's own bundle does not know the authority behind the rig's certificate. The rig's
    // bundle is put back right after the call, so that later requests trust the server again.
    const std::string untrusted = fetch_latest_release("1.0.0", false).error();
    setenv("CURL_CA_BUNDLE", rig.ca().c_str(), 1);
    // Only the beginning and the end are compared, because the reason between them is worded by
    // curl and its TLS library.
    EXPECT_TRUE(untrusted.starts_with("Could not reach Corvane: the server's certificate is not trusted (SSL "
                                      "certificate problem: "))
        << untrusted;
    EXPECT_TRUE(untrusted.ends_with("then try again.")) << untrusted;
}

// A package tree: files under one root folder, zipped with zip -r.
struct Package {
    // The archive with the digest and size measured from it. job_for copies both into the release,
    // so an unchanged job describes exactly the file that serve hands out.
    fs::path zip;
    std::string sha256;
    uint64_t size = 0;
};

// Writes the files under tree-<name>/<root> and zips from inside the tree, so that the entries
// begin with the root folder. An empty root puts the files at the top of the archive, which the
// layout cases need. Use a new name for each call within one folder: the tree is not emptied
// first, and zip adds to an archive that already exists.
Package make_package(const fs::path& dir, const std::string& root,
                     const std::map<std::string, std::string>& files, const std::string& name) {
    const fs::path tree = dir / ("tree-" + name);
    for (const auto& [rel, bytes] : files) {
        write_file(tree / root / rel, bytes);
        // The package's interpreter is run after the install, so it needs its execute bit; zip
        // stores the mode and the unpacking brings it back.
        if (rel.starts_with("tools/python/")) fs::permissions(tree / root / rel, fs::perms::owner_all);
    }
    const fs::path zip = dir / name;
    run_command("cd " + shell_quote(tree.string()) + " && zip -qr " + shell_quote(zip.string()) + " .");
    return {zip, sha256sum(zip), fs::file_size(zip)};
}

// Takes the place of the package's Python in the rebuild check. It prints an ordinary line first,
// so the JSON with the reason has to be found after other output, and its exit status of 1 goes
// with a rebuild that is needed.
const std::string kCheckScript =
    "#!/bin/sh\necho checking\necho '{\"reason\":\"the runtime changed\"}'\nexit 1\n";

// The keys are paths below the package's root and equally below the launcher folder. Against the
// old launcher of the fixture, some files are replaced, locales/fr.json is new, and
// locales/en.json meets a copy that must be kept.
std::map<std::string, std::string> package_files() {
    const platform::ToolNames& n = platform::kToolNames;
    return {{std::string(n.launcher_exe), "new launcher"},
            {std::string(n.runtime_lib), "new runtime"},
            {"tools/build/qorn_build.py", "print('new')"},
            {"tools/" + std::string(n.package_python), kCheckScript},
            {"tools/shared/keep.txt", "new keep"},
            {"locales/en.json", "{\"new\":1}"},
            {"locales/fr.json", "{\"fr\":1}"}};
}

// Sets up a launcher folder of the old release, a built game, and an update job that points at the
// rig. The job reports in two ways, and the tests read both: the status in `shared`, and the
// events that the hub passes to the listener.
class SelfUpdate : public Releases {
  protected:
    void SetUp() override {
        // The base's set-up has to run first, or the net settings would still name the rig of an
        // earlier test.
        Releases::SetUp();
        // The listener runs on whatever thread reports the status, and the cancel test runs its
        // update on a second one, so the list is filled under a lock.
        hub.listen([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            if (name == "update-status") events.push_back(ojson::parse(payload));
        });
        // The old files stand for the different fates in an update: programs and scripts that are
        // replaced, stale.txt that the package no longer has, a locale file the player changed,
        // and a save the update must not touch.
        const platform::ToolNames& n = platform::kToolNames;
        write_file(launcher / std::string(n.launcher_exe), "old launcher");
        write_file(launcher / std::string(n.runtime_lib), "old runtime");
        write_file(launcher / "tools/build/qorn_build.py", "print('old')");
        write_file(launcher / "tools/stale.txt", "stale");
        write_file(launcher / "tools/shared/keep.txt", "old keep");
        write_file(launcher / "locales/en.json", "{\"mine\":1}");
        write_file(launcher / "saves/slot1", "player data");
        // Without the game's program the rebuild check ends early with "is not built yet" and
        // never runs the package's script.
        write_file(game / std::string(n.game_exe), "built");
    }

    // The job succeeds as it is made here; the refusal cases each spoil one thing.
    // `running_version` stays empty, so the refusal of older releases does not come into play
    // unless a test sets it.
    UpdateJob job_for(const Package& p, const std::string& name) {
        Release r{"1.4.0", "v1.4.0", "", "", name, rig.base() + "/dl/" + name, p.size, p.sha256};
        return UpdateJob{.hub = &hub,
                         .launcher_dir = launcher.path(),
                         .game_dir = game.path(),
                         .release = r,
                         .shared = shared,
                         .running_version = {}};
    }
    // Replaces every route set before, so only this download is answered afterwards.
    void serve(const Package& p, const std::string& name) {
        rig.routes({{"/dl/" + name, {{"file", p.zip.string()}}}});
    }
    // Runs the update on the calling thread, so it is over when the status is copied. The lock is
    // the one that guards the status in `shared`, not the fixture's `mutex`, which guards
    // `events`.
    UpdateStatus run(UpdateJob job) {
        update_thread(std::move(job));
        std::lock_guard lock(shared->mutex);
        return shared->status;
    }
    // Gives a digest and a name for each file outside ./update. Sorting makes two snapshots
    // comparable whatever order find gives, and names end in a null byte so that blanks do no
    // harm. Empty folders do not show.
    std::string snapshot() {
        return run_command(
            "cd " + shell_quote(launcher.path().string()) +
            " && find . -path ./update -prune -o -type f -print0 | sort -z | xargs -0 sha256sum");
    }
    // Looks through the whole launcher folder, update included, which snapshot leaves out and
    // where downloads are kept.
    bool part_left() {
        for (const auto& e : fs::recursive_directory_iterator(launcher.path()))
            if (e.path().extension() == ".part") return true;
        return false;
    }

    TempDir work, launcher, game;
    EventHub hub;
    // Shared ownership, because the job holds this state as well as the fixture.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::mutex mutex;
    std::vector<ojson> events;
};

TEST_F(SelfUpdate, InstallsThePackageAndKeepsWhatItReplacedInOld) {
    const std::string name = "Tervalis-1.4.0-test.zip";
    const Package p = make_package(work.path(), "Tervalis-1.4.0", package_files(), name);
    serve(p, name);
    UpdateJob older = job_for(p, name);
    // The package is 1.4.0, so with this running version it counts as older and would be refused;
    // only `allow_older` lets it through.
    older.running_version = "1.5.0";
    older.allow_older = true; // the player asked to go back
    const UpdateStatus s = run(older);
    EXPECT_EQ(s.state, "done") << s.message;
    EXPECT_EQ(s.phase, "done");
    EXPECT_EQ(s.message, "Version 1.4.0 is installed. Restart the launcher to use it.");
    EXPECT_EQ(s.rebuild, true);
    EXPECT_EQ(s.rebuild_reason, "the runtime changed");

    const fs::path tree = work / ("tree-" + name) / "Tervalis-1.4.0";
    for (const auto& [rel, bytes] : package_files()) {
        // The launcher's own copy of this file survives the update, so it differs from the
        // package's and is checked separately below.
        if (rel == "locales/en.json") continue;
        int status = -1;
        run_command("cmp -s " + shell_quote((tree / rel).string()) + " " +
                        shell_quote((launcher / rel).string()),
                    &status);
        EXPECT_EQ(status, 0) << rel;
    }
    EXPECT_EQ(slurp(launcher / "locales/en.json"), "{\"mine\":1}") << "existing locale files are kept";
    EXPECT_EQ(slurp(launcher / "saves/slot1"), "player data") << "folders the package lacks stay";
    // The file is not in the package: it leaves tools but stays readable under update/old, so the
    // folder ends up as the package has it without losing anything.
    EXPECT_FALSE(fs::exists(launcher / "tools/stale.txt"));
    const fs::path old = launcher / "update/old";
    EXPECT_EQ(slurp(old / "tools/stale.txt"), "stale");
    EXPECT_EQ(slurp(old / "tools/shared/keep.txt"), "old keep");
    EXPECT_EQ(slurp(old / std::string(platform::kToolNames.launcher_exe)), "old launcher");
    EXPECT_FALSE(fs::exists(launcher / "update" / name)) << "the archive goes after the install";
    EXPECT_FALSE(fs::exists(launcher / "update/stage"));

    std::vector<std::string> phases;
    // A phase can report many times while it makes progress. Repeats in a row are folded into one,
    // which leaves the order of the phases. The update has ended by now, so the list needs no
    // lock.
    for (const ojson& e : events)
        if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "verify", "unpack", "install", "check", "done"}));
}

TEST_F(SelfUpdate, RefusalsAndFailedDownloadsChangeNothingAndLeaveNoPart) {
    const std::string name = "Tervalis-1.4.0-test.zip";
    const Package p = make_package(work.path(), "Tervalis-1.4.0", package_files(), name);
    // A sound archive with other contents: it unpacks well and is smaller than the size claimed,
    // so only the digest tells it apart.
    const Package other = make_package(work.path(), "Tervalis-1.4.0", {{"x", "y"}}, "other.zip");
    const std::string before = snapshot();
    struct Case {
        const char* what;
        // Runs after the job is made and the right package is served, so it can override either
        // the job or the routes.
        std::function<void(UpdateJob&)> change;
        std::string want;
    };
    // The older release is judged by numbers: 1.10.0 is above 1.4.0 because 10 is more than 4.
    // Compared as text, 1.10.0 would come first and the older package would be let in.
    const Case cases[] = {
        {"served file differs", [&](UpdateJob&) { serve(other, name); },
         "The download is damaged (SHA-256 " + other.sha256 + ", expected " + p.sha256 + "). Try again."},
        {"no digest", [&](UpdateJob& j) { j.release.sha256.clear(); },
         "Corvane lists no checksum for this download, so it cannot be verified. Download the package from "
         "the "
         "release page instead."},
        {"a name with a slash", [&](UpdateJob& j) { j.release.asset_name = "a/b.zip"; },
         "The release's file name is not usable."},
        {"a name of dots", [&](UpdateJob& j) { j.release.asset_name = ".."; },
         "The release's file name is not usable."},
        {"an older release", [&](UpdateJob& j) { j.running_version = "1.10.0"; },
         "Version 1.4.0 is older than this launcher (1.10.0): it is not installed unless you ask to go back "
         "to "
         "it."},
        {"a release that sends more than it claims, fast",
         [&](UpdateJob& j) {
             // The file has 8 MiB where the release claims 1000 bytes. Served at full speed it can
             // arrive almost at once, so the limit must hold even when there is little time to
             // watch the transfer.
             write_file(work / "big.bin", std::string(8u << 20, 'x'));
             rig.routes({{"/dl/" + name, {{"file", (work / "big.bin").string()}}}});
             j.release.size = 1000;
         },
         "The download is larger than the release says (1000 bytes). Try again."},
        {"plain http", [&](UpdateJob& j) { j.release.asset_url = "http://127.0.0.1:1/p.zip"; },
         "Only HTTPS URLs are allowed."},
        {"redirect to http",
         [&](UpdateJob&) {
             // The job's own address is HTTPS and passes the first check. It is curl that refuses
             // to follow the redirect, hence the different message.
             rig.routes({{"/dl/" + name, {{"location", "http://127.0.0.1:1/p"}}}});
         },
         "The download failed: curl: (1) Protocol \"http\" not supported or disabled in libcurl"},
        {"not found", [&](UpdateJob&) { rig.routes(ojson::object()); },
         "The download failed: curl: (22) The requested URL returned error: 404"},
        {"an answer beyond the release's size",
         [&](UpdateJob& j) {
             // Here the answer trickles in and passes 1000 bytes while the transfer is still going
             // on, so it has to be stopped midway.
             rig.routes({{"/dl/" + name, {{"slow", {4096, 0.02}}}}});
             j.release.size = 1000;
         },
         "The download is larger than the release says (1000 bytes). Try again."},
    };
    for (const Case& c : cases) {
        UpdateJob job = job_for(p, name);
        // The previous case may have changed the routes, so the right package is put back before
        // this case makes its own change.
        serve(p, name);
        c.change(job);
        const UpdateStatus s = run(job);
        EXPECT_EQ(s.state, "error") << c.what;
        EXPECT_EQ(s.message, c.want) << c.what;
        // The rebuild check comes after the install, so a refused update has no answer to give,
        // neither true nor false.
        EXPECT_EQ(s.rebuild, std::nullopt);
        EXPECT_FALSE(part_left()) << c.what;
        // All cases use the same launcher folder, so a file changed by one of them would also show
        // in those that follow.
        EXPECT_EQ(snapshot(), before) << c.what;
    }
}

TEST_F(SelfUpdate, CancelEndsTheDownloadAndRemovesThePart) {
    const std::string name = "Tervalis-1.4.0-test.zip";
    const Package p = make_package(work.path(), "Tervalis-1.4.0", package_files(), name);
    rig.routes({{"/dl/" + name, {{"slow", {4096, 0.05}}}}});
    UpdateJob job = job_for(p, name);
    job.release.size = 1u << 30;      // the endless answer stays within the release's size
    shared->status.state = "running"; // as start_update leaves it
    // The update needs a thread of its own here, because the test has to watch it and cancel while
    // it runs. The lambda refers to the local `job`, so the thread is joined before the test
    // returns.
    std::thread thread([&] { update_thread(job); });
    // Wait for bytes on disk (or the end of the update), then cancel.
    for (bool waiting = true; waiting;) {
        {
            std::lock_guard lock(shared->mutex);
            // Waits for the download to have bytes, so the cancel falls in the middle of it. The
            // wait also ends when the state is no longer "running": an update that fails early
            // then fails the checks below and does not hang the test.
            waiting = shared->status.state == "running" &&
                      !(shared->status.phase == "download" && shared->status.done > 0);
        }
        // Sleeps after the lock is released; holding it here would keep the update from writing
        // its progress.
        if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shared->cancel = true;
    thread.join();
    EXPECT_EQ(shared->status.state, "error");
    EXPECT_EQ(shared->status.message, "Update cancelled.");
    EXPECT_FALSE(part_left());
}

TEST_F(SelfUpdate, AFailedPutRollsEveryMoveBack) {
    const std::string name = "Tervalis-1.4.0-test.zip";
    const Package p = make_package(work.path(), "Tervalis-1.4.0", package_files(), name);
    serve(p, name);
    // A full copy, so that diff can later name the file that differs, where a digest could only
    // say that something does.
    run_command("cp -a " + shell_quote(launcher.path().string()) + " " +
                shell_quote((work / "snapshot").string()));
    int renames = 0;
    // Only moves out of the stage are counted, and just the fourth fails; moves to update/old and
    // the moves back are real. Three new files are therefore in place when the failure comes and
    // have to be taken out again. A full disk is not a "file in use" error, so it is not tried
    // again.
    set_rename_for_tests([&](const fs::path& from, const fs::path& to) -> std::error_code {
        // The fourth put from the stage fails beyond any retry.
        if (from.string().find("/stage/") != std::string::npos && ++renames == 4)
            return std::make_error_code(std::errc::no_space_on_device);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    });
    const UpdateStatus s = run(job_for(p, name));
    // The hook outlives the test unless it is cleared, and it refers to the local counter.
    set_rename_for_tests(nullptr);
    EXPECT_EQ(s.state, "error");
    // Which file comes fourth depends on the order of the moves, so only the text around its path
    // is compared.
    EXPECT_TRUE(s.message.starts_with("cannot put " + launcher.path().string() + "/")) << s.message;
    EXPECT_TRUE(s.message.ends_with(" in place: No space left on device Nothing was changed.")) << s.message;
    int status = -1;
    // The update folder is left out: what the attempt leaves there is not part of the installed
    // launcher.
    const std::string diff = run_command("diff -r -x update " + shell_quote((work / "snapshot").string()) +
                                             " " + shell_quote(launcher.path().string()),
                                         &status);
    EXPECT_EQ(status, 0) << diff;
}

TEST_F(SelfUpdate, RenamesRetryOnlyWhileTheFileIsInUse) {
    int calls = 0;
    // The scripted results, one for each attempt; the empty errc stands for success. No file is
    // touched, so "a" and "b" need not exist.
    std::vector<std::errc> answers;
    set_rename_for_tests([&](const fs::path&, const fs::path&) -> std::error_code {
        const std::errc e = answers[calls++];
        return e == std::errc() ? std::error_code() : std::make_error_code(e);
    });
    // Both busy errors are tried again and the third attempt succeeds, hence three calls and an
    // empty error code, which reads as false.
    answers = {std::errc::text_file_busy, std::errc::device_or_resource_busy, std::errc()};
    EXPECT_FALSE(rename_retrying("a", "b"));
    EXPECT_EQ(calls, 3);
    calls = 0;
    // A move across file systems fails the same way each time, so the error comes back after a
    // single call.
    answers = {std::errc::cross_device_link};
    EXPECT_EQ(rename_retrying("a", "b"), std::make_error_code(std::errc::cross_device_link));
    EXPECT_EQ(calls, 1);
    set_rename_for_tests(nullptr);
}

TEST_F(SelfUpdate, UnpackJudgesTarAndThePackageLayout) {
    StageReporter stage(nullptr, *shared);
    const platform::ToolNames& n = platform::kToolNames;
    auto files = package_files();
    // A package may carry the launcher under its earlier name and is still accepted as complete.
    auto renamed = files;
    renamed.erase(std::string(n.launcher_exe));
    renamed[std::string(n.old_launcher_exe)] = "old name";
    auto missing = files;
    missing.erase(std::string(n.runtime_lib));
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::string want; // empty: unpacked
    };
    const Case cases[] = {
        {"whole", files, ""},
        {"the launcher's earlier name", renamed, ""},
        {"no runtime library", missing, "The package is missing " + std::string(n.runtime_lib) + "."},
        {"two top folders", {{"a/x", "1"}, {"b/x", "2"}}, "The package does not have the expected layout."},
        {"files only", {{"x", "1"}}, "The package does not have the expected layout."},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string zip = "p" + std::to_string(i++) + ".zip";
        // The two layout cases are packed with no root folder, so "a" and "b", or the lone file
        // "x", lie at the top of the archive. Any other case gets the single top folder a package
        // should have.
        const Package p =
            make_package(work.path(), c.files.count("a/x") || c.files.count("x") ? "" : "root", c.files, zip);
        // Every case unpacks into the same folder, so the unpacking has to clear it first.
        // Otherwise the runtime library left by "whole" would hide that the third package lacks
        // it.
        const fs::path stage_dir = work / "stage";
        const auto got = unpack_release(stage, p.zip, stage_dir);
        EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.what;
    }

    // A stand-in tar on PATH: the real unpack, then only time warnings (or another line) and exit 1.
    const Package p = make_package(work.path(), "root", files, "tar.zip");
    const std::string path = getenv("PATH");
    // The scratch folder goes first, so the script written there under the tar's name is found
    // before the real one.
    setenv("PATH", (work.path().string() + ":" + path).c_str(), 1);
    for (const std::string& extra :
         {std::string("bsdtar: Can't restore time\nbsdtar: Error exit delayed from previous errors.\n"),
          std::string("bsdtar: cannot utime\nbsdtar: disk full\n"), std::string()}) {
        write_file(work / "tar-says.txt", extra);
        // The script calls the real bsdtar by its full path; by name alone it would find itself
        // again. It then prints the chosen lines to standard error and exits with 1, although the
        // files were unpacked.
        write_file(work / std::string(n.tar), "#!/bin/sh\n/usr/bin/bsdtar \"$@\"\ncat " +
                                                  shell_quote((work / "tar-says.txt").string()) +
                                                  " >&2\nexit 1\n");
        fs::permissions(work / std::string(n.tar), fs::perms::owner_all);
        // Exit status 1 is forgiven only when the lines are all about times, along with tar's
        // closing line. "disk full" beside a time warning is a failure, and so is an exit of 1
        // with no line to explain it.
        const auto got = unpack_release(stage, p.zip, work / "stage");
        if (extra.find("disk full") != std::string::npos)
            EXPECT_EQ(got.error(), "Unpacking failed: bsdtar: cannot utime\nbsdtar: disk full");
        else if (extra.empty())
            EXPECT_EQ(got.error(), "Unpacking failed: ");
        else
            EXPECT_TRUE(got) << got.error();
    }
    setenv("PATH", path.c_str(), 1);
}

TEST_F(SelfUpdate, TheRebuildCheckIsSkippedWithoutABuiltGame) {
    // The launcher folder of the fixture has no package interpreter either, so the answer cannot
    // come from a script: it is given because the game's program is missing.
    fs::remove(game / std::string(platform::kToolNames.game_exe));
    const auto got = rebuild_check(launcher.path(), game.path());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->rebuild);
    EXPECT_EQ(got->reason, std::string(platform::kToolNames.game_exe) + " is not built yet");
}

} // namespace
} // namespace tervalis::update

namespace tervalis::update {
namespace {

// Every file below the folder but "update", with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(folder);
        // Compares the whole relative path, so only the update folder at the top is skipped; one
        // of the same name deeper down would be read.
        if (rel == "update") {
            // `continue` alone would skip the entry but still descend into the folder.
            it.disable_recursion_pending();
            continue;
        }
        // Folders are not recorded themselves, so an empty one left behind does not show in the
        // map; the kill test looks for tools/new separately for that reason.
        if (!it->is_directory()) out[rel.generic_string()] = slurp(it->path());
    }
    return out;
}

// A launcher folder of the old release and, in its update/stage, the new one.
struct SwapFolders {
    // Both members are ready when this body runs. The old release includes a file the package
    // drops and two it must leave alone, so a wrong undo shows in the tree.
    SwapFolders() {
        const platform::ToolNames& n = platform::kToolNames;
        for (const auto& [rel, bytes] :
             std::map<std::string, std::string>{{std::string(n.launcher_exe), "old launcher"},
                                                {std::string(n.runtime_lib), "old runtime"},
                                                {"tools/build/qorn_build.py", "old build"},
                                                {"tools/stale.txt", "stale"},
                                                {"tools/shared/keep.txt", "old keep"},
                                                {"locales/en.json", "mine"},
                                                {"saves/slot1", "player data"}})
            write_file(dir / rel, bytes);
        for (const auto& [rel, bytes] : package_files())
            write_file(root / rel, bytes);
        // Lies in folders the old release does not have. Putting it in place means making them,
        // and undoing the swap means removing them again.
        write_file(root / "tools/new/deep/added.txt", "added");
    }
    TempDir dir;
    // Built from `dir`, so it has to be declared after it. The stage lies inside the launcher
    // folder, as in a real update.
    fs::path root = dir / "update/stage/Tervalis-1.4.0";
};

// The swap is ended by SIGKILL before each of its moves in turn (and before its
// record goes); the next start puts the old release back whole every time.
TEST(SwapJournal, AKillBeforeAnyMoveIsUndoneAtTheNextStart) {
    const std::string exe(platform::kToolNames.launcher_exe);
    size_t moves = 0;
    std::map<std::string, std::string> old_tree, new_tree;
    {
        SwapFolders f;
        old_tree = tree_of(f.dir.path());
        // The first run goes through undisturbed and only counts the calls of the hook. The count
        // is the number of points at which the later runs are killed.
        set_swap_hook_for_tests([&] { ++moves; });
        const Status s = install_release(f.dir.path(), f.root, f.dir / "update/old", "1.4.0");
        set_swap_hook_for_tests(nullptr);
        ASSERT_TRUE(s) << s.error();
        new_tree = tree_of(f.dir.path());
        EXPECT_FALSE(fs::exists(swap_journal_path(f.dir.path())));
        EXPECT_EQ(slurp(f.dir / "update/old" / exe), "old launcher");
        EXPECT_EQ(slurp(f.dir / "update/old/tools/stale.txt"), "stale");
    }
    // If the two releases had equal trees, putting the old one back could not be told from doing
    // nothing. The lower bound on the moves makes sure that the loop has enough steps to stop at.
    ASSERT_NE(old_tree, new_tree);
    ASSERT_GT(moves, 10u);
    // Starts at 1 and includes the last move, because the hook in the child raises its counter
    // before comparing it.
    for (size_t kill_at = 1; kill_at <= moves; ++kill_at) {
        SCOPED_TRACE("killed before move " + std::to_string(kill_at) + " of " + std::to_string(moves));
        SwapFolders f;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            size_t n = 0;
            set_swap_hook_for_tests([&] {
                // SIGKILL cannot be caught and runs no destructors, so the files and the swap's
                // record stay exactly as they were at that moment.
                if (++n == kill_at) kill(getpid(), SIGKILL);
            });
            (void)install_release(f.dir.path(), f.root, f.dir / "update/old", "1.4.0");
            // Reached only if the kill did not happen; the normal exit then fails the signal check
            // in the parent. `_exit` also keeps the child from removing the scratch folder that
            // the parent is about to examine.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // The launcher can start again: its program is there at every step.
        EXPECT_TRUE(fs::is_regular_file(f.dir / exe));
        // The parent now acts as the next start of the launcher: it finds the record and undoes
        // the moves made so far.
        const auto told = clean_update_leftovers(f.dir.path());
        ASSERT_TRUE(told);
        EXPECT_EQ(told->state, "error");
        EXPECT_EQ(told->message,
                  "The update to version 1.4.0 was cut short; the launcher put its previous files "
                  "back. Restart the launcher, then start the update again.");
        EXPECT_EQ(tree_of(f.dir.path()), old_tree);
        EXPECT_FALSE(fs::exists(f.dir / "update")) << "nothing left over once it is undone";
        EXPECT_FALSE(fs::exists(f.dir / "tools/new")) << "folders made for added files go too";
    }
}

TEST(SwapJournal, ADamagedRecordKeepsTheOldFiles) {
    // The first record breaks off in the middle of its list. The second is whole JSON, but its
    // path climbs out of the launcher folder, and it is treated as unreadable just the same, so
    // none of its steps is carried out.
    for (const char* record :
         {"{\"root\": \"x\", \"steps\": [",
          "{\"root\": \"x\", \"steps\": [{\"op\": \"aside\", \"path\": \"../../etc\"}]}"}) {
        SCOPED_TRACE(record);
        TempDir dir;
        write_file(dir / "update/old/tools/only-copy.txt", "old");
        write_file(swap_journal_path(dir.path()), record);
        // The second start has to give the same answer. The first must therefore leave both the
        // record and the old files, which may be the only copies.
        for (int start = 0; start < 2; ++start) {
            const auto told = clean_update_leftovers(dir.path());
            ASSERT_TRUE(told);
            EXPECT_TRUE(told->message.starts_with("An update was cut short and its record cannot be read"))
                << told->message;
            EXPECT_EQ(slurp(dir / "update/old/tools/only-copy.txt"), "old");
        }
    }
    // The temporary folder lives until the whole expression is done, so it still exists, empty,
    // while the clean-up looks at it.
    EXPECT_FALSE(clean_update_leftovers(TempDir().path())) << "no update folder: nothing to tell";
}

} // namespace
} // namespace tervalis::update
