#include <gtest/gtest.h>

#include "app/standalone_host.hpp"
#include "container/bridge.hpp"
#include "container/controller.hpp"
#include "store/lumora_store.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/test_env.hpp"

namespace lumora {
namespace {

using nlohmann::json;

struct RecordingHost final : LumoraHost {
    std::string hostName() const override { return "standalone"; }
    std::string extraScript() const override { return ""; }
    double topInset() const override { return 30; }
    std::vector<std::string> giftSchemes() const override { return {"lumora-gift"}; }
    std::array<double, 3> backgroundRGB() const override { return {3, 25, 43}; }
    std::optional<std::string> loadState() override { return state; }
    void saveState(const json& data, bool sync) override { saves.push_back({data, sync}); }
    void setReminder(bool on, const std::string& time) override { reminders.push_back({on, time}); }
    void handleEvent(const std::string& name, const json& detail) override {
        events.push_back({name, detail});
    }
    void close(const std::string& reason) override { closes.push_back(reason); }
    bool handleMessage(const std::string& type, const json&) override {
        others.push_back(type);
        return type == "known";
    }
    void attach(WeakPageView) override { ++attaches; }
    void pageDidLoad() override { ++pageLoads; }

    std::optional<std::string> state;
    std::vector<std::pair<json, bool>> saves;
    std::vector<std::pair<bool, std::string>> reminders;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> closes, others;
    int attaches = 0, pageLoads = 0;
};

struct FakeWeb final : WebViewBackend {
    void evaluate(const std::string& script) override { scripts.push_back(script); }
    void setStartupScript(const std::string& source) override { startup.push_back(source); }
    void load(const std::string& uri) override { loads.push_back(uri); }
    void reload() override { ++reloads; }
    std::vector<std::string> scripts, startup, loads;
    int reloads = 0;
};

struct Recorder final : AudioMessages,
                        PdfExporter,
                        SharePicker,
                        ActivityInhibitor,
                        UrlOpener,
                        GiftService {
    void setWebView(WeakPageView) override {}
    void handle(const std::string& type, json) override { audio.push_back(type); }
    std::optional<std::string> makePdf(const std::string& name, const json& blocks) override {
        pdfs.push_back({name, blocks});
        return pdfResult;
    }
    void presentSavePanel(const std::string& file, WeakPageView) override {
        panels.push_back(file);
    }
    void sendPdfNote(WeakPageView, const std::string& text) override { notes.push_back(text); }
    void share(const std::string& s, const std::string& t, WeakPageView) override {
        shares.push_back({s, t});
    }
    void begin(const std::string& reason) override { inhibits.push_back("begin " + reason); }
    void end() override { inhibits.push_back("end"); }
    void open(const std::string& uri) override { opened.push_back(uri); }
    void setSchemes(std::vector<std::string> s) override { schemes = s; }
    void receive(const std::string&) override {}
    void deliver() override { ++deliveries; }

    std::vector<std::string> audio, panels, notes, inhibits, opened, schemes;
    std::vector<std::pair<std::string, json>> pdfs;
    std::vector<std::pair<std::string, std::string>> shares;
    std::optional<std::string> pdfResult = "/tmp/x.pdf";
    int deliveries = 0;
};

class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest()
        : controller(host, {&rec, &rec, &rec, &rec, &rec}, {&rec, &rec}, loop,
                     [this](Bridge&) { return web; }) {
        controller.webView();
    }
    void send(const json& body) { controller.bridge().dispatch(body, web); }

    test::LogCapture logs;
    test::FakeMainLoop loop;
    RecordingHost host;
    Recorder rec;
    std::shared_ptr<FakeWeb> web = std::make_shared<FakeWeb>();
    LumoraController controller;
};

TEST_F(BridgeTest, MalformedMessagesAreDroppedSilently) {
    for (const json& body : {json(nullptr), json::array({1}), json("save"), json::object(),
                             json{{"type", 3}}, json{{"data", 1}}})
        send(body);
    EXPECT_TRUE(host.saves.empty());
    EXPECT_TRUE(host.others.empty());
    EXPECT_EQ(logs.lines.size(), 1u);  // only "creating web view"
}

TEST_F(BridgeTest, SaveNeedsDataAndDefaultsSyncToFalse) {
    send({{"type", "save"}});
    EXPECT_TRUE(host.saves.empty());
    send({{"type", "save"}, {"data", {{"a", 1}}}, {"sync", "yes"}});
    send({{"type", "save"}, {"data", nullptr}, {"sync", true}});
    ASSERT_EQ(host.saves.size(), 2u);
    EXPECT_EQ(host.saves[0].first, json({{"a", 1}}));
    EXPECT_FALSE(host.saves[0].second);
    EXPECT_TRUE(host.saves[1].first.is_null());
    EXPECT_TRUE(host.saves[1].second);
}

TEST_F(BridgeTest, LogWritesTextualFormWithTwoSpaces) {
    send({{"type", "log"}});
    send({{"type", "log"}, {"message", 42}});
    send({{"type", "log"}, {"message", "hi"}});
    send({{"type", "log"}, {"message", {{"k", true}}}});
    EXPECT_EQ(logs.count("[Lumora]  page: "), 1u);
    EXPECT_EQ(logs.count("[Lumora]  page: 42"), 1u);
    EXPECT_EQ(logs.count("[Lumora]  page: hi"), 1u);
    EXPECT_EQ(logs.count("[Lumora]  page: {\"k\":true}"), 1u);
}

TEST_F(BridgeTest, ScreenEventsUpdateOnlyWithStringScreen) {
    send({{"type", "event"}, {"name", "screen"}, {"detail", {{"screen", 7}}}});
    EXPECT_EQ(controller.screen, "intro");
    send({{"type", "event"}, {"name", "screen"}, {"detail", {{"screen", "journal"}}}});
    EXPECT_EQ(controller.screen, "journal");
    send({{"type", "event"}, {"detail", "x"}});
    ASSERT_EQ(host.events.size(), 3u);
    EXPECT_EQ(host.events[2].first, "");
    EXPECT_EQ(host.events[2].second, json::object());
}

TEST_F(BridgeTest, CloseReminderAndShareDefaults) {
    send({{"type", "close"}, {"reason", 5}});
    send({{"type", "reminder"}, {"on", 1}, {"time", 730}});
    send({{"type", "reminder"}, {"on", true}, {"time", "21:05"}});
    send({{"type", "share"}});
    EXPECT_EQ(host.closes, std::vector<std::string>{"back"});
    ASSERT_EQ(host.reminders.size(), 2u);
    EXPECT_EQ(host.reminders[0], std::make_pair(false, std::string("07:30")));
    EXPECT_EQ(host.reminders[1], std::make_pair(true, std::string("21:05")));
    ASSERT_EQ(rec.shares.size(), 1u);
    EXPECT_EQ(rec.shares[0], std::make_pair(std::string("Lumora"), std::string()));
    // Without a sending web view nothing is shown.
    controller.bridge().dispatch({{"type", "share"}}, WeakPageView{});
    EXPECT_EQ(rec.shares.size(), 1u);
}

TEST_F(BridgeTest, SessionActivityBeginsOnceAndEnds) {
    send({{"type", "session"}, {"active", true}});
    send({{"type", "session"}, {"active", true}});
    send({{"type", "session"}, {"active", "true"}});
    send({{"type", "session"}});
    EXPECT_EQ(rec.inhibits, (std::vector<std::string>{"begin Lumora session", "end"}));
}

TEST_F(BridgeTest, AudioTypesGoToSessionAudio) {
    for (const char* t : {"audioOpen", "audioChunk", "audioPlay", "audioSeek", "audioPause",
                          "audioResume", "audioClose"})
        send({{"type", t}});
    send({{"type", "AudioOpen"}});
    EXPECT_EQ(rec.audio.size(), 7u);
    EXPECT_EQ(host.others, std::vector<std::string>{"AudioOpen"});
}

TEST_F(BridgeTest, SharePdfChecksBlocks) {
    send({{"type", "sharePdf"}, {"blocks", {{"kind", "p"}}}});
    send({{"type", "sharePdf"}, {"blocks", {1, 2}}});
    send({{"type", "sharePdf"}, {"blocks", json::array({{{"kind", "p"}}})}});
    rec.pdfResult.reset();
    send({{"type", "sharePdf"}, {"blocks", json::array()}, {"name", "N"}});
    EXPECT_EQ(rec.notes, (std::vector<std::string>{"The PDF could not be made (no content).",
                                                   "The PDF could not be made (no content).",
                                                   "The PDF could not be made."}));
    ASSERT_EQ(rec.pdfs.size(), 2u);
    EXPECT_EQ(rec.pdfs[0].first, "Lumora");
    EXPECT_EQ(rec.pdfs[1].first, "N");
    EXPECT_EQ(rec.panels, std::vector<std::string>{"/tmp/x.pdf"});
}

TEST_F(BridgeTest, OpenAcceptsOnlyHttpsAndMailto) {
    for (const char* url : {"http://example.org", "example.org", "file:///etc/passwd",
                            "javascript:alert(1)", "HTTPS://x.org", "smb://host/share"})
        send({{"type", "open"}, {"url", url}});
    send({{"type", "open"}, {"url", 5}});
    send({{"type", "open"}, {"url", "https://lumora.example/help"}});
    send({{"type", "open"}, {"url", "mailto:a@b.org"}});
    EXPECT_EQ(rec.opened,
              (std::vector<std::string>{"https://lumora.example/help", "mailto:a@b.org"}));
}

TEST_F(BridgeTest, ReviewNeedsExplicitTrueAndAWebUrl) {
    send({{"type", "review"}, {"url", "https://store.example/r"}});
    send({{"type", "review"}, {"explicit", "true"}, {"url", "https://store.example/r"}});
    send({{"type", "review"}, {"explicit", true}});
    send({{"type", "review"}, {"explicit", true}, {"url", "file:///bin/sh"}});
    send({{"type", "review"}, {"explicit", true}, {"url", "https://store.example/r"}});
    EXPECT_EQ(rec.opened, std::vector<std::string>{"https://store.example/r"});
}

TEST_F(BridgeTest, UnknownTypesGoToHostAndAreLoggedOnceWhenUnhandled) {
    send({{"type", "known"}});
    send({{"type", "mystery"}});
    send({{"type", "mystery"}});
    EXPECT_EQ(host.others, (std::vector<std::string>{"known", "mystery", "mystery"}));
    EXPECT_EQ(logs.count("[Lumora]  unhandled message: mystery"), 2u);
    EXPECT_EQ(logs.count("[Lumora]  unhandled message: known"), 0u);
}

TEST_F(BridgeTest, NavigationPolicy) {
    auto& bridge = controller.bridge();
    EXPECT_EQ(bridge.decidePolicy(std::nullopt, false), NavigationDecision::Allow);
    EXPECT_EQ(bridge.decidePolicy("lumora://app/index.html", false), NavigationDecision::Allow);
    EXPECT_EQ(bridge.decidePolicy("about:blank", false), NavigationDecision::Allow);
    // The engine's gesture alone opens nothing: page code run by a page call has one too.
    EXPECT_EQ(bridge.decidePolicy("https://example.org/call", true), NavigationDecision::Cancel);
    bridge.userActed();
    loop.advance(Bridge::kUserInputSeconds);
    EXPECT_EQ(bridge.decidePolicy("https://example.org/", true), NavigationDecision::Cancel);
    EXPECT_EQ(bridge.decidePolicy("http://example.org/", true), NavigationDecision::Cancel);
    EXPECT_EQ(bridge.decidePolicy("mailto:x@y.org", true), NavigationDecision::Cancel);
    for (const char* url : {"file:///etc/passwd", "smb://h/s", "ssh://h", "x-custom:run", "nourl"})
        EXPECT_EQ(bridge.decidePolicy(std::string(url), true), NavigationDecision::Cancel) << url;
    // Without the user's click or key, a web link stays shut too.
    EXPECT_EQ(bridge.decidePolicy("https://example.org/timer", false), NavigationDecision::Cancel);
    loop.advance(0.01);
    EXPECT_EQ(bridge.decidePolicy("https://example.org/late", true), NavigationDecision::Cancel);
    EXPECT_EQ(rec.opened, (std::vector<std::string>{"https://example.org/", "http://example.org/",
                                                    "mailto:x@y.org"}));
    // Only the scheme and host are logged: the rest may be the user's words or a password.
    bridge.decidePolicy("mailto:me@y.org?body=my%20words", false);
    bridge.decidePolicy("https://me:secret@example.org/search?q=words#words", false);
    EXPECT_EQ(logs.count("[Lumora]  navigation refused: file:"), 1u);
    EXPECT_EQ(logs.count("[Lumora]  navigation refused: smb://h"), 1u);
    EXPECT_EQ(logs.count("[Lumora]  navigation refused: a link without a scheme"), 1u);
    EXPECT_EQ(logs.count("[Lumora]  navigation refused: mailto:"), 1u);
    EXPECT_EQ(logs.count("[Lumora]  navigation refused: https://example.org"), 4u);
    for (const auto& line : logs.lines)
        for (const char* secret : {"passwd", "words", "secret", "me@", "call", "timer"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(BridgeTest, PageLoadRunsQueueThenGiftDeliveryLater) {
    controller.runScript("first()");
    controller.runScript(std::string(200, 'x'));
    EXPECT_TRUE(web->scripts.empty());
    controller.bridge().didFinishNavigation();
    EXPECT_EQ(host.pageLoads, 1);
    EXPECT_EQ(web->scripts, (std::vector<std::string>{"first()", std::string(200, 'x')}));
    EXPECT_EQ(logs.count("[Lumora] running queued script: " + std::string(80, 'x')), 1u);
    EXPECT_EQ(rec.schemes, std::vector<std::string>{"lumora-gift"});
    EXPECT_EQ(rec.deliveries, 0);
    loop.advance(0.79);
    EXPECT_EQ(rec.deliveries, 0);
    loop.advance(0.02);
    EXPECT_EQ(rec.deliveries, 1);
    controller.runScript("now()");
    EXPECT_EQ(web->scripts.back(), "now()");
    // A second load does not rerun what already ran.
    controller.bridge().didFinishNavigation();
    EXPECT_EQ(web->scripts.size(), 3u);
}

TEST_F(BridgeTest, CrashReloadsWithRebuiltScriptAndStopsInALoop) {
    host.state = "{\"n\":1}";
    controller.bridge().didFinishNavigation();
    controller.screen = "journal";
    controller.bridge().webContentProcessDidTerminate();
    EXPECT_FALSE(controller.loaded);
    EXPECT_EQ(web->reloads, 1);
    ASSERT_EQ(web->startup.size(), 2u);
    EXPECT_NE(web->startup[1].find("__LUMORA_STATE__ = {\"n\":1};"), std::string::npos);
    EXPECT_NE(web->startup[1].find("__LUMORA_RESUME__ = 'journal';"), std::string::npos);
    // Scripts sent while reloading wait for the reload.
    controller.runScript("later()");
    EXPECT_TRUE(web->scripts.empty());
    controller.bridge().didFinishNavigation();
    EXPECT_EQ(web->scripts, std::vector<std::string>{"later()"});

    loop.advance(10);
    controller.bridge().webContentProcessDidTerminate();
    EXPECT_EQ(web->reloads, 2);
    loop.advance(10);
    controller.bridge().webContentProcessDidTerminate();  // third within 60 s
    EXPECT_EQ(web->reloads, 2);
    EXPECT_TRUE(controller.bridge().reloadSuspended());
    EXPECT_TRUE(logs.contains("trying again in 5 seconds"));
    controller.bridge().windowActivated();
    EXPECT_EQ(web->reloads, 3);
    controller.bridge().windowActivated();
    EXPECT_EQ(web->reloads, 3);
    loop.advance(10);  // the retry that activation made needless does not come
    EXPECT_EQ(web->reloads, 3);
}

// A loop that goes on is retried later and later, never given up; the user's key press
// or click in the window tries at once.
TEST_F(BridgeTest, CrashLoopRetriesWithGrowingDelays) {
    auto crashThrice = [&] {
        for (int i = 0; i < Bridge::kCrashLimit; ++i) {
            loop.advance(1);
            controller.bridge().webContentProcessDidTerminate();
        }
    };
    crashThrice();
    int reloads = web->reloads;
    loop.advance(4.9);
    EXPECT_EQ(web->reloads, reloads);
    loop.advance(0.2);
    EXPECT_EQ(web->reloads, reloads + 1);
    EXPECT_FALSE(controller.bridge().reloadSuspended());

    crashThrice();
    reloads = web->reloads;
    loop.advance(29);
    EXPECT_EQ(web->reloads, reloads);
    controller.bridge().userActed();
    EXPECT_EQ(web->reloads, reloads + 1);
    loop.advance(5);  // the timer went with the reload it was waiting for
    EXPECT_EQ(web->reloads, reloads + 1);

    crashThrice();
    EXPECT_TRUE(logs.contains("trying again in 120 seconds"));
    loop.advance(121);
    crashThrice();  // the longest delay repeats
    reloads = web->reloads;
    loop.advance(119);
    EXPECT_EQ(web->reloads, reloads);
    loop.advance(2);
    EXPECT_EQ(web->reloads, reloads + 1);
}

// Reloads the page starts itself see the state and screen of now, not of the first load.
TEST_F(BridgeTest, EveryLoadGetsAStartupScriptBuiltForIt) {
    controller.bridge().didStartLoad();  // the first load takes the script made with the view
    EXPECT_EQ(web->startup.size(), 1u);
    host.state = "{\"n\":2}";
    controller.screen = "journal";
    controller.bridge().didStartLoad();
    ASSERT_EQ(web->startup.size(), 2u);
    EXPECT_NE(web->startup[1].find("__LUMORA_STATE__ = {\"n\":2};"), std::string::npos);
    EXPECT_NE(web->startup[1].find("__LUMORA_RESUME__ = 'journal';"), std::string::npos);
}

// The old page's save as it leaves comes after the next document's script was built: that
// document is loaded once more with it, and nothing it saves meanwhile is kept. A save
// that changed nothing reloads nothing, or a page saving on every pagehide would loop.
TEST_F(BridgeTest, SaveWhileThePageIsReplacedLoadsItOnceMore) {
    auto leave = [&](const json& saved) {
        controller.bridge().didStartLoad();
        send({{"type", "save"}, {"data", saved}});
        host.state = saved.dump();
        controller.bridge().didCommitLoad();
    };
    host.state = "{\"n\":1}";
    controller.installStartupScript();
    leave(json{{"n", 1}});
    EXPECT_EQ(web->reloads, 0);
    leave(json{{"n", 2}});
    ASSERT_EQ(web->reloads, 1);
    EXPECT_NE(web->startup.back().find("__LUMORA_STATE__ = {\"n\":2};"), std::string::npos);
    send({{"type", "save"}, {"data", {{"n", 1}}}});  // the stale document as it goes
    EXPECT_EQ(host.saves.size(), 2u);
    controller.bridge().didStartLoad();
    controller.bridge().didCommitLoad();
    EXPECT_EQ(web->reloads, 1);
    send({{"type", "save"}, {"data", {{"n", 3}}}});
    EXPECT_EQ(host.saves.size(), 3u);
}

TEST_F(BridgeTest, CrashesSpreadOverTimeKeepReloading) {
    for (int i = 0; i < 10; ++i) {
        loop.advance(31);
        controller.bridge().webContentProcessDidTerminate();
    }
    EXPECT_EQ(web->reloads, 10);
}

TEST_F(BridgeTest, WebViewIsCreatedOnceAndLoadedOnce) {
    auto again = controller.webView();
    EXPECT_EQ(again, web);
    EXPECT_EQ(web->loads, std::vector<std::string>{"lumora://app/index.html"});
    EXPECT_EQ(web->startup.size(), 1u);
    EXPECT_EQ(host.attaches, 1);
    EXPECT_EQ(logs.count("[Lumora] creating web view (standalone)"), 1u);
}

// The standalone host against a real store file.
TEST(StandaloneHostTest, ForwardsToStoreAndSchedulesPulls) {
    test::TestEnv env;
    struct Cloud final : CloudService {
        void setWebView(WeakPageView) override { ++attached; }
        bool isEnabled() override { return enabled; }
        void push(const json& v, bool s) override { pushes.push_back({v, s}); }
        void pull() override { ++pulls; }
        void forget() override { ++forgets; }
        bool enabled = false;
        int pulls = 0, forgets = 0, attached = 0;
        std::vector<std::pair<json, bool>> pushes;
    } cloud;
    test::FakeMainLoop loop;
    LumoraStore store(env.dataHome() + "/Lumora");
    StandaloneHost host(store, &cloud, nullptr, loop);

    host.saveState("scalar", true);  // not a document: file untouched, cloud still told
    EXPECT_FALSE(store.load());
    ASSERT_EQ(cloud.pushes.size(), 1u);
    host.saveState({{"a", 1}}, false);
    host.finishWrites();
    EXPECT_EQ(store.load(), "{\"a\":1}");

    EXPECT_TRUE(host.handleMessage("cloudPull", json::object()));
    EXPECT_TRUE(host.handleMessage("cloudForget", json::object()));
    EXPECT_FALSE(host.handleMessage("cloudpull", json::object()));
    EXPECT_EQ(cloud.pulls, 1);
    EXPECT_EQ(cloud.forgets, 1);

    host.pageDidLoad();  // off: no pull
    loop.advance(1);
    EXPECT_EQ(cloud.pulls, 1);
    cloud.enabled = true;
    host.pageDidLoad();
    loop.advance(0.3);
    host.pageDidLoad();  // two loads within 0.8 s: two pulls
    loop.advance(0.49);
    EXPECT_EQ(cloud.pulls, 1);
    loop.advance(0.02);
    EXPECT_EQ(cloud.pulls, 2);
    loop.advance(0.3);
    EXPECT_EQ(cloud.pulls, 3);
}

}  // namespace
}  // namespace lumora
