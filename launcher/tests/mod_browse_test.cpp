// The mod browser against the test's own HTTPS server: the site's list,
// search and profile answers, a registry document, downloads into install
// sessions, and the limits that keep a server from filling memory or disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "events.h"
#include "https_rig.h"
#include "install_sessions.h"
#include "mod_browse/mod_download.h"
#include "mod_browse/registry.h"
#include "mod_browse/site_client.h"
#include "mod_install/install.h"
#include "test_support.h"
#include "update/net_settings.h"

namespace tervalis::browse {
namespace {

namespace fs = std::filesystem;
using testing::HttpsRig;
using testing::run_command;
using testing::shell_quote;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Markup turns into line breaks or disappears, entities are decoded, and the blanks left over are
// trimmed, so that text from the site can be shown as it is.
TEST(SiteRecords, HtmlBecomesPlainText) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Runs of breaks shrink to one empty line: one or three empty paragraphs between a and b both
    // give "a\n\nb". Escaped tags are decoded and then removed as tags, yet "&amp;lt;" is decoded
    // one step and stays "&lt;". A '<' followed by a space is kept as text, as in "1 < 2", while a
    // tag that is not closed is cut off with what follows it.
    const Case cases[] = {
        {"one<br>two<BR/>three", "one\ntwo\nthree"},
        {"<p>a</p><p></p><p>b</p>", "a\n\nb"},
        {"<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb"},
        {"<ul><li>x</li><li>y</li></ul><div>z</div><h2>t</h2>end", "x\ny\nz\nt\nend"},
        {"&lt;b&gt;bold&lt;/b&gt; word", "bold word"},
        {"&amp;lt; stays once", "&lt; stays once"},
        {"&quot;q&quot; &#39;a&#x27; &apos;b&apos;&nbsp;c", "\"q\" 'a' 'b' c"},
        {"open <a href='x", "open"},
        {"<b></b><i></i>", ""},
        {"1 &lt; 2", "1 < 2"},
        {"\n\n  lead\n\n\n\ntail  \n", "lead\n\ntail"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unescape_html(std::string(c.html)), std::string(c.text)) << c.html;
    // No text stays no text; it does not become an empty string.
    EXPECT_EQ(unescape_html(std::nullopt), std::nullopt);
}

TEST(SiteRecords, RowsFilesAndImagesKeepOnlyWhatIsUsable) {
    // The flag asks for the small picture. The base ends with a slash in one case and the file
    // begins with one too in the other, and each address still has a single slash at the join.
    const ojson media =
        ojson::parse(R"({"_sBaseUrl":"https://img/", "_sFile220":"s.jpg", "_sFile":"/f.jpg"})");
    EXPECT_EQ(image_url(media, true), "https://img/s.jpg");
    EXPECT_EQ(image_url(media, false), "https://img/f.jpg");
    // A picture whose base is not https is dropped, even though its file name is usable.
    EXPECT_EQ(image_url(ojson::parse(R"({"_sBaseUrl":"http://img","_sFile530":"a"})"), true), std::nullopt);
    // The full picture is asked for and just the small one exists: there is no fallback in this
    // direction.
    EXPECT_EQ(image_url(ojson::parse(R"({"_sBaseUrl":"https://img","_sFile220":"a"})"), false), std::nullopt);

    // Each field here takes an edge. A blank author stays empty, a blank version becomes null, and
    // a view count of -1 becomes null. The update time is present as 0 and is taken as 0, without
    // falling back to the added time of 9. The thumbnail comes from _sFile530 because there is no
    // _sFile220.
    const auto row = parse_site_row(ojson::parse(R"({
    "_idRow": 77, "_sName": " Mod ", "_aSubmitter": {"_sName": "  "}, "_sVersion": " ",
    "_aRootCategory": {"_sName": " Skins "}, "_tsDateUpdated": 0, "_tsDateModified": 0, "_tsDateAdded": 9,
    "_nLikeCount": 3, "_nViewCount": -1, "_aPreviewMedia": {"_aImages": [{"_sBaseUrl": "https://i", "_sFile530": "t.png"}]},
    "_sDescription": "<b>Hi</b>"})"));
    ASSERT_TRUE(row);
    // Comparing the dumped text pins the order of the keys and which absent values are written as
    // null, not just the values.
    EXPECT_EQ(
        item_to_json(*row).dump(),
        R"({"source":"gamebanana","id":"77","gamebanana_id":"77","name":"Mod","author":"","version":null,)"
        R"("category":"Skins","summary":"Hi","thumbnail_url":"https://i/t.png","page_url":"","updated_at":0,)"
        R"("downloads":null,"likes":3,"views":null})");
    EXPECT_EQ(item_from_json(item_to_json(*row)), *row) << "the page's record reads back unchanged";
    // In turn: an obsolete mod, no id, a negative id, a fractional id, and a name that is blank
    // after trimming. Each makes the whole row unusable.
    for (const char* bad :
         {R"({"_idRow":1,"_sName":"x","_bIsObsolete":true})", R"({"_sName":"x"})",
          R"({"_idRow":-1,"_sName":"x"})", R"({"_idRow":1.5,"_sName":"x"})", R"({"_idRow":1,"_sName":" "})"})
        EXPECT_FALSE(parse_site_row(ojson::parse(bad))) << bad;
    // An absent submitter gives "Unknown", unlike the blank one above, which gives an empty
    // author.
    EXPECT_EQ(parse_site_row(ojson::parse(R"({"_idRow":1,"_sName":"x"})"))->author, "Unknown");

    const auto file = parse_site_file(
        ojson::parse(R"({"_idRow":5,"_sFile":"m.zip","_sDownloadUrl":"https://d/5","_nFilesize":10})"));
    ASSERT_TRUE(file);
    EXPECT_EQ(
        file_to_json(*file).dump(),
        R"({"id":"5","name":"m.zip","url":"https://d/5","size_bytes":10,"sha256":null,"description":null,"added_at":0})");
    // Names are trimmed but a download address is not: the leading space is enough to refuse the
    // file.
    EXPECT_FALSE(
        parse_site_file(ojson::parse(R"({"_idRow":5,"_sFile":"m.zip","_sDownloadUrl":" https://d/5"})")));
    // The address is fine here; the archived flag alone rules the file out.
    EXPECT_FALSE(parse_site_file(
        ojson::parse(R"({"_idRow":5,"_sFile":"m.zip","_sDownloadUrl":"https://d","_bIsArchived":true})")));
}

// One bad entry makes the whole document an error, so a caller gets either the full list or a
// message, without a shortened list in between.
TEST(Registry, TheDocumentIsReadWholeOrNotAtAll) {
    struct Case {
        const char* what;
        const char* json;
        std::string error; // empty: readable
        size_t mods = 0;
    };
    // An absent mods field means an empty registry, and unknown fields such as "other" are
    // ignored. Null is accepted for the version but not for the name, which may be left out
    // altogether. A field given twice is an error, so neither value is silently preferred.
    const Case cases[] = {
        {"no mods", R"({"other":1})", "", 0},
        {"two mods", R"({"mods":[{"name":"a"},{"gamebanana_id":3,"version":null}]})", "", 2},
        {"a number", "5", "Invalid mod registry JSON: the document is not an object"},
        {"mods twice", R"({"mods":[],"mods":[]})",
         "Invalid mod registry JSON: duplicate field `mods` in the document"},
        {"a file without url", R"({"mods":[{"files":[{"name":"f.zip"}]}]})",
         "Invalid mod registry JSON: missing field `url`"},
        {"a null name", R"({"mods":[{"name":null}]})",
         "Invalid mod registry JSON: invalid type for `name`: expected a string"},
        {"a negative count", R"({"mods":[{"likes":-1}]})",
         "Invalid mod registry JSON: invalid type for `likes`: expected an unsigned integer or null"},
        {"trailing text", R"({"mods":[]} x)", "Invalid mod registry JSON: "},
    };
    for (const Case& c : cases) {
        const auto got = read_registry(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(got->size(), c.mods) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            // The comparison is by prefix because the message for trailing text goes on with the
            // parser's own words.
            EXPECT_TRUE(got.error().starts_with(c.error)) << c.what << ": " << got.error();
        }
    }
}

// The site and a registry on the rig.
class Browse : public ::testing::Test {
  protected:
    // The rig is a member, so it already has its address when this runs. The variables are set
    // before the settings are reloaded. Profiles stay cached for a time within the process, so the
    // cache is emptied: an answer kept from an earlier test would skip a request that a later test
    // counts.
    void SetUp() override {
        setenv("TERVALIS_SITE_API_BASE", rig.base().c_str(), 1);
        setenv("TERVALIS_SITE_GAME_ID", "4242", 1);
        net::reload_net_settings();
        clear_detail_cache();
    }
    std::string registry() const { return rig.base() + "/registry.json"; }

    HttpsRig rig;
};

// The same record serves as a row of the site's list and as a profile page, since both carry these
// fields.
ojson site_mod(int id, const std::string& name, int likes) {
    return {{"_idRow", id},
            {"_sName", name},
            {"_aSubmitter", {{"_sName", "site author"}}},
            {"_nLikeCount", likes},
            {"_sProfileUrl", "https://site/mods/" + std::to_string(id)},
            {"_tsDateUpdated", 100 + id}};
}

// Covers the merge of both sources: the order of the items, the joining of a registry entry with
// its site mod, and which requests that costs.
TEST_F(Browse, AllPutsRegistryItemsFirstAndListsALinkedSiteModOnce) {
    // The entry for 77 has no name and takes it from the site. "noname" has neither a name nor a
    // site id to get one from, so it is missing from the result.
    const ojson doc = {{"mods",
                        {{{"id", "solo"}, {"name", "Solo"}, {"likes", 5}, {"files", ojson::array()}},
                         {{"gamebanana_id", 77}, {"summary", " Featured "}, {"likes", 1}},
                         {{"id", "noname"}},
                         {{"id", "top"}, {"name", "Top"}, {"likes", 9}}}}};
    const ojson list = {{"_aRecords", {site_mod(77, "Linked", 50), site_mod(78, "Plain", 40)}},
                        {"_aMetadata", {{"_bIsComplete", false}}}};
    rig.routes({{"/registry.json", {{"body", doc.dump()}}},
                {"/apiv11/Mod/Index", {{"body", list.dump()}}},
                {"/apiv11/Mod/77/ProfilePage", {{"body", site_mod(77, "Linked", 50).dump()}}}});
    // Page 0 is taken as page 1, as the result and the address requested below show.
    const BrowseResult r = browse_mods(registry(), "all", "popular", "", 0);
    EXPECT_EQ(r.page, 1u);
    // This follows from _bIsComplete being false in the site's answer.
    EXPECT_TRUE(r.has_more);
    EXPECT_EQ(r.registry_error, std::nullopt);
    EXPECT_EQ(r.gamebanana_error, std::nullopt);
    std::vector<std::string> ids;
    // The source is put before the id because the same mod could come from either: 77 must appear
    // as registry:gb-77 and not a second time as gamebanana:77. Number 78 comes last with its 40
    // likes, behind top with 9, since registry items go first.
    for (const auto& i : r.items)
        ids.push_back(i.source + ":" + i.id);
    // The linked entry sorts by the site's likes (50), not its own.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"registry:gb-77", "registry:top", "registry:solo", "gamebanana:78"}));
    // Name and author are filled in from the site because the entry lacks them; the summary is the
    // entry's own, trimmed.
    EXPECT_EQ(r.items[0].name, "Linked");
    EXPECT_EQ(r.items[0].summary, "Featured");
    EXPECT_EQ(r.items[0].author, "site author");
    EXPECT_EQ(r.items[0].gamebanana_id, "77");
    // The whole address is compared: page 1, the game id from SetUp, and "popular" translated to
    // the site's Generic_MostLiked.
    EXPECT_EQ(
        rig.count("/apiv11/Mod/"
                  "Index?_nPerpage=15&_nPage=1&_aFilters%5BGeneric_Game%5D=4242&_sSort=Generic_MostLiked"),
        1u);

    // Within 600 s the linked site mod comes from the cache.
    browse_mods(registry(), "all", "downloads", "", 1);
    EXPECT_EQ(rig.count("/apiv11/Mod/77/ProfilePage"), 1u);
    // Later pages do not consult the registry; with the source "registry" they are empty.
    const BrowseResult two = browse_mods(registry(), "registry", "popular", "", 2);
    EXPECT_TRUE(two.items.empty());
    // Two requests for three calls: each listing of the first page fetched the registry anew, and
    // page 2 added none.
    EXPECT_EQ(rig.count("/registry.json"), 2u);
}

TEST_F(Browse, SearchesEncodeTheQueryAndRegistryFailuresAreNamed) {
    rig.routes({{"/apiv11/Util/Search/Results", {{"body", R"({"_aRecords":[]})"}}}});
    const BrowseResult r = browse_mods("  ", "all", "newest", " a b&é ", 1);
    EXPECT_EQ(r.registry_error, std::nullopt) << "a blank registry address is no registry";
    EXPECT_EQ(r.gamebanana_error, std::nullopt);
    // The blanks around the query are trimmed, the inner one becomes %20, & becomes %26 so that it
    // cannot start a new parameter, and é is written as its two UTF-8 bytes. "newest" turns into
    // the order "date".
    EXPECT_EQ(rig.requests().back()["path"],
              "/apiv11/Util/Search/Results?_nPerpage=15&_nPage=1&_idGameRow=4242&_sModelName=Mod&_sOrder=date"
              "&_sSearchString=a%20b%26%C3%A9");

    struct Case {
        const char* what;
        std::string address;
        std::optional<std::string> error;
    };
    // No route serves the registry here, so the server answers 404, which counts as having no
    // registry rather than as a failure. The host with 404 in its name checks that this is not
    // decided by those digits turning up in curl's text.
    const Case cases[] = {
        {"the server's 404", registry(), std::nullopt},
        {"a host named 404", "https://404.invalid/r.json", "curl: (6) Could not resolve host: 404.invalid"},
        {"not https", "http://127.0.0.1/r.json", "Only HTTPS URLs are allowed."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(browse_mods(c.address, "registry", "popular", "", 1).registry_error, c.error) << c.what;
}

TEST_F(Browse, RequestsFailWithCurlsTextOrTheLaunchersLimits) {
    // The hex route sends the byte e9 on its own between quotes, which is not valid UTF-8.
    rig.routes({{"/redirect", {{"location", "http://127.0.0.1:1/x"}}},
                {"/endless", {{"endless", 1ll << 40}}},
                {"/latin1", {{"hex", "7b22e9227d"}}},
                {"/html", {{"body", "<html>"}}},
                {"/apiv11/Mod/Index", {{"body", "<html>"}}}});
    // The first address is https and is accepted; it is the redirect to plain http that curl
    // itself refuses.
    EXPECT_EQ(site_request(rig.base() + "/redirect", 15).error(),
              "curl: (1) Protocol \"http\" not supported or disabled in libcurl");
    // An answer without a length is cut at 2 MiB + 1 bytes: it cannot fill memory.
    EXPECT_EQ(site_request(rig.base() + "/endless", 15).error(), "The answer was too large.");
    EXPECT_TRUE(site_request(rig.base() + "/latin1", 15).error().starts_with("Invalid UTF-8 response: "));
    EXPECT_EQ(site_request(rig.base() + "/missing", 15).error(),
              "curl: (22) The requested URL returned error: 404");
    // The site answered with a success status but with HTML, so the failure comes from reading the
    // body, not from the transfer.
    EXPECT_TRUE(site_listing("popular", "", 1).error().starts_with("Invalid GameBanana response: "));
    // The id becomes part of the address, so one that is not a number is reported by name.
    EXPECT_EQ(mod_detail("12a").error(), "Invalid GameBanana mod ID: 12a");
}

TEST_F(Browse, DetailsOfTheSiteAndOfTheRegistry) {
    ojson profile = site_mod(9, "Nine", 1);
    profile["_sText"] = "<p>First line of the text</p><p>more</p>";
    profile["_aPreviewMedia"]["_aImages"] = ojson::array();
    // Eight pictures, two more than the six that the detail keeps.
    for (int i = 0; i < 8; ++i)
        profile["_aPreviewMedia"]["_aImages"].push_back(
            {{"_sBaseUrl", "https://i"}, {"_sFile", std::to_string(i) + ".jpg"}});
    // The second file has a plain http address and is dropped, which leaves a.zip as the one file.
    profile["_aFiles"] = {{{"_idRow", 1}, {"_sFile", "a.zip"}, {"_sDownloadUrl", "https://d/a"}},
                          {{"_idRow", 2}, {"_sFile", "b.zip"}, {"_sDownloadUrl", "http://d/b"}}};
    const ojson doc = {{"mods",
                        {{{"id", "own"},
                          {"name", "Own"},
                          {"summary", "sum"},
                          {"screenshots", {"https://s/1", "http://s/2"}},
                          {"files",
                           {{{"name", "x.zip"}, {"url", "http://f/x"}},
                            {{"name", "y.zip"}, {"url", "https://f/y"}, {"sha256", " AB "}}}}},
                         {{"gamebanana_id", 9}, {"description", " Mine "}}}}};
    rig.routes({{"/apiv11/Mod/9/ProfilePage", {{"body", profile.dump()}}},
                {"/registry.json", {{"body", doc.dump()}}}});
    const auto site = browse_detail(registry(), "gamebanana", "9");
    ASSERT_TRUE(site) << site.error();
    // The two paragraphs become two lines. The profile has no description of its own, so the
    // summary is the first line of this text.
    EXPECT_EQ(site->description, "First line of the text\nmore");
    EXPECT_EQ(site->item.summary, "First line of the text");
    EXPECT_EQ(site->screenshots.size(), 6u);
    ASSERT_EQ(site->files.size(), 1u);
    EXPECT_EQ(site->files[0].id, "1");

    const auto own = browse_detail(registry(), "registry", "own");
    ASSERT_TRUE(own) << own.error();
    // The entry has no description, and its summary stands in for it.
    EXPECT_EQ(own->description, "sum");
    EXPECT_EQ(own->screenshots, std::vector<std::string>{"https://s/1"});
    ASSERT_EQ(own->files.size(), 1u);
    // The number is the file's place in the registry's list, counted from 0 before x.zip is
    // dropped for its http address. It therefore stays f-1 although y.zip is the one file left.
    EXPECT_EQ(own->files[0].id, "f-1");
    // The checksum is trimmed, but its case is left as given.
    EXPECT_EQ(own->files[0].sha256, "AB");

    const auto linked = browse_detail(registry(), "registry", "gb-9");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->item.source, "registry");
    // The entry gives no id, so one is made from its site id: "gb-" and 9.
    EXPECT_EQ(linked->item.id, "gb-9");
    EXPECT_EQ(linked->description, "Mine");
    // The entry lists no files; a.zip comes from the linked site mod, while the description stays
    // the entry's own.
    EXPECT_EQ(linked->files.size(), 1u);
    EXPECT_EQ(browse_detail(registry(), "registry", "nope").error(), "Mod \"nope\" not found in registry.");
}

// Downloads into a scratch game folder, with the system's temporary folder
// pointed at a scratch folder of the test.
class Download : public Browse {
  protected:
    // The base SetUp has to be called by hand because this one overrides it; without it the
    // addresses and the cache would not be set up.
    void SetUp() override {
        Browse::SetUp();
        setenv("TMPDIR", temp.path().c_str(), 1);
        // The listener may run on another thread than the test, so the mutex guards the event list
        // here and where the test reads it.
        hub.listen([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            if (name == "mods-download") events.push_back(ojson::parse(payload));
        });
        write_file(work / "src/Cool Mod/romfs/data.bin", "romfs bytes");
        // Zipping "." from inside src puts Cool Mod at the top of the archive, with romfs below
        // it.
        run_command("cd " + shell_quote((work / "src").string()) + " && zip -qr ../mod.zip .");
        // A real PNG made by Python's zlib: signature, IHDR, IDAT, IEND.
        run_command(
            "python3 -c " +
            shell_quote("import zlib,struct\n"
                        "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                        "open('" +
                        (work / "t.png").string() +
                        "','wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',1,1,8,2,0,"
                        "0,0))+c(b'IDAT',zlib.compress(b'\\0\\0\\0\\0'))+c(b'IEND',b''))"));
        rig.routes({{"/files/mod.zip", {{"file", (work / "mod.zip").string()}}},
                    {"/thumbs/t.png", {{"file", (work / "t.png").string()}}},
                    {"/thumbs/big.png", {{"endless", 1ll << 40}}}});
        fs::create_directories(game / "mods");
    }
    // Without this, TMPDIR would go on naming this test's scratch folder after the test has ended.
    ~Download() override { unsetenv("TMPDIR"); }

    // The colon in the name cannot stay in a folder name, and the query after t.png must not end
    // up in the thumbnail's file name.
    BrowseModItem item() const {
        BrowseModItem i;
        i.source = "gamebanana";
        i.id = "77";
        i.gamebanana_id = "77";
        i.name = "Cool: Mod";
        i.author = "someone";
        i.version = "1.2";
        i.summary = "A mod.";
        i.thumbnail_url = rig.base() + "/thumbs/t.png?v=2";
        i.page_url = "https://site/mods/77";
        i.updated_at = 1700000000;
        return i;
    }
    // The listing for the archive on the rig, with its real size and checksum. The extension is in
    // capitals to check that it is recognised in any case.
    BrowseFile file() const {
        BrowseFile f;
        f.id = "501";
        f.name = "Cool_Mod.ZIP";
        f.url = rig.base() + "/files/mod.zip";
        f.size_bytes = fs::file_size(work / "mod.zip");
        // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are
        // the checksum. Capitals and surrounding blanks are added because the download must still
        // accept it.
        f.sha256 = " " +
                   fold_ascii_upper(
                       run_command("sha256sum " + shell_quote((work / "mod.zip").string())).substr(0, 64)) +
                   " ";
        return f;
    }
    static std::string fold_ascii_upper(std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    // Lists just the folders that downloads made, so other entries in the temporary folder do not
    // disturb the counts.
    std::vector<std::string> download_folders() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(temp.path()))
            if (e.path().filename().string().starts_with(kDownloadPrefix))
                out.push_back(e.path().filename().string());
        return out;
    }

    TempDir work, temp, game;
    EventHub hub;
    std::mutex mutex;
    std::vector<ojson> events;
};

TEST_F(Download, AnArchiveAndItsThumbnailBecomeAnInstalledMod) {
    const auto inspection = download_mod(&hub, game / "mods", item(), file());
    ASSERT_TRUE(inspection) << inspection.error();
    ASSERT_EQ(inspection->candidates.size(), 1u);
    EXPECT_EQ(inspection->candidates[0].name, mods::safe_folder_name("Cool: Mod"));
    // The file is stored under a fixed name with a lower-case extension, not as the Cool_Mod.ZIP
    // of the listing.
    EXPECT_TRUE(inspection->source.ends_with("/download.zip")) << inspection->source;
    ASSERT_EQ(download_folders().size(), 1u) << "the session owns its download folder";
    EXPECT_TRUE(fs::exists(temp / download_folders()[0] / "thumb.png"));
    {
        std::lock_guard lock(mutex);
        // How many steps are reported in between depends on timing, so just the first and the last
        // are pinned: 0 done with the total known from the listing, then done equal to the total.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front(), (ojson{{"file_id", "501"}, {"done", 0}, {"total", file().size_bytes}}));
        EXPECT_EQ(events.back()["done"], file().size_bytes);
        EXPECT_EQ(events.back()["total"], file().size_bytes);
    }
    const std::string name = inspection->candidates[0].name;
    const auto report =
        mods::install_picks(game.path(), inspection->session, {{inspection->candidates[0].rel, name}}, false);
    ASSERT_TRUE(report) << report.error();
    const fs::path mod = game / "mods" / name;
    const fs::path source = mod / "source.json";
    int status = -1;
    // jq -S prints the document with its keys sorted, so equal text means the file was already
    // written in that order and layout. jq ends its output with a newline that the file does not
    // have.
    EXPECT_EQ(run_command("jq -S . " + shell_quote(source.string()), &status), slurp(source) + "\n")
        << "keys in byte order";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        run_command("jq -c 'keys_unsorted' " + shell_quote(source.string())),
        "[\"file\",\"file_id\",\"gamebanana_id\",\"id\",\"kind\",\"page_url\",\"updated_at\",\"version\"]\n");
    // The archive holds no mod.json, so this author was written from the browser's item.
    EXPECT_EQ(ojson::parse(slurp(mod / "mod.json"))["author"], "someone");
    EXPECT_EQ(slurp(mod / "thumb.png"), slurp(work / "t.png"));
    EXPECT_EQ(slurp(mod / "romfs/data.bin"), "romfs bytes");
    EXPECT_TRUE(download_folders().empty()) << "installing drops the session and its folder";
}

TEST_F(Download, FailuresRemoveTheDownloadFolder) {
    BrowseFile wrong = file();
    // It has the length of a real checksum, so the download runs to its end and fails at the
    // comparison.
    wrong.sha256 = std::string(64, '0');
    EXPECT_EQ(download_mod(&hub, game / "mods", item(), wrong).error(),
              "Downloaded file failed SHA-256 verification.");
    BrowseFile missing = file();
    missing.url = rig.base() + "/files/none.zip";
    EXPECT_EQ(download_mod(&hub, game / "mods", item(), missing).error(),
              "curl: (22) The requested URL returned error: 404");
    // The address still serves a good zip: the refusal rests on the listed name alone.
    for (const char* name : {"m.rar", "m.tar.gz", "readme"}) {
        BrowseFile f = file();
        f.name = name;
        EXPECT_EQ(download_mod(&hub, game / "mods", item(), f).error(),
                  std::string(name) +
                      " is not a .zip or .7z archive: download it from the mod's page and unpack it "
                      "yourself, then install the folder.");
    }
    // No checksum: refused unless the player agreed, then installed unchecked.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        BrowseFile unchecked = file();
        unchecked.sha256 = none;
        // The count taken before the refused call is compared after it, since other calls in this
        // test fetch the same archive.
        const size_t fetched = rig.count("/files/mod.zip");
        EXPECT_EQ(
            download_mod(&hub, game / "mods", item(), unchecked).error(),
            "The listing gives no checksum for Cool_Mod.ZIP, so the launcher cannot check that the download "
            "is the file its author put up. It is downloaded only when you agree to that.");
        EXPECT_EQ(rig.count("/files/mod.zip"), fetched) << "nothing is fetched first";
        const auto agreed = download_mod(&hub, game / "mods", item(), unchecked, true);
        ASSERT_TRUE(agreed) << agreed.error();
        // A finished download keeps its folder for as long as its session is open, so the session
        // has to go before the last check finds no folder left.
        drop_install_session(agreed->session);
    }
    BrowseFile plain = file();
    plain.url = "http://127.0.0.1/x.zip";
    EXPECT_EQ(download_mod(&hub, game / "mods", item(), plain).error(), "Only HTTPS URLs are allowed.");
    EXPECT_TRUE(download_folders().empty());
}

TEST_F(Download, TheSizeLimitHoldsEvenWhenCurlDoesNotApplyIt) {
    // A stand-in curl that makes a sparse file one byte over 4 GiB and keeps running.
    write_file(work / "bin/curl",
               "#!/bin/sh\nwhile [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
               "truncate -s 4294967297 \"$out\"\nexec sleep 60\n");
    fs::permissions(work / "bin/curl", fs::perms::owner_all);
    const std::string path = getenv("PATH");
    setenv("PATH", ((work / "bin").string() + ":" + path).c_str(), 1);
    const auto got = download_mod(&hub, game / "mods", item(), file());
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(got.error(), "Downloaded file exceeds the maximum allowed size.");
    EXPECT_TRUE(download_folders().empty());
}

TEST_F(Download, ThumbnailsAreBoundedAndNamedByTheirAddress) {
    EXPECT_EQ(fetch_thumbnail(rig.base() + "/thumbs/t.png?v=1", work.path()), work / "thumb.png");
    EXPECT_EQ(fetch_thumbnail(rig.base() + "/thumbs/big.png", work.path()), std::nullopt)
        << "an endless answer is cut at 2 MiB";
    // The part fetched before the cut is removed as well, so that nothing half-written can be
    // mistaken for a picture.
    EXPECT_FALSE(fs::exists(work / "thumb.png.part"));
    EXPECT_EQ(fetch_thumbnail(std::string("http://127.0.0.1/t.png"), work.path()), std::nullopt);
    rig.routes({{"/t.gif", {{"file", (work / "t.png").string()}}}});
    // The bytes are the same PNG as before, yet the name becomes thumb.jpg: the address decides,
    // not the content.
    EXPECT_EQ(fetch_thumbnail(rig.base() + "/t.gif", work.path()), work / "thumb.jpg");
}

TEST_F(Download, LeftoversOfOtherProcessesGoAfterAnHour) {
    // The name carries the process id, which is how a folder of this running process is told from
    // one left by a process that is gone.
    const std::string mine = std::string(kDownloadPrefix) + std::to_string(getpid()) + "-1-1";
    for (const std::string& name : {std::string(kDownloadPrefix) + "999999999-1-1", mine,
                                    std::string(kDownloadPrefix) + "999999999-2-2"})
        fs::create_directories(temp / name);
    // Process 999999999 is above Linux's highest possible id, so it cannot be running. Of the four
    // entries, 1-1 alone is a folder, old, and of a dead process.
    write_file(temp / (std::string(kDownloadPrefix) + "999999999-3-3"), "a file, not a folder");
    // The times are set back after everything is written, since writing would renew them. 2-2 is
    // left out and stays fresh, so it must survive.
    for (const std::string& name : {std::string(kDownloadPrefix) + "999999999-1-1", mine,
                                    std::string(kDownloadPrefix) + "999999999-3-3"})
        run_command("touch -d '-2 hours' " + shell_quote((temp / name).string()));
    remove_download_leftovers(temp.path());
    auto left = download_folders();
    std::sort(left.begin(), left.end());
    std::vector<std::string> want = {std::string(kDownloadPrefix) + "999999999-2-2",
                                     std::string(kDownloadPrefix) + "999999999-3-3", mine};
    // Both lists are sorted because a folder is read in no fixed order and the place of this
    // process's entry depends on its id.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
}

} // namespace
} // namespace tervalis::browse
