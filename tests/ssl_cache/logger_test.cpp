// The logger's line format, its system-log severities, fatal and panic
// entries, and error reports delivered to a stand-in receiver on loopback.
#include <gtest/gtest.h>

#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <syslog.h>
#include <thread>

#include "fixtures.h"
#include "reporter.h"

namespace {

using namespace ssl_cache_test;
using ssl_cache::Level;

TEST(LoggerFormat, OneLineWithSortedKeyValueFields) {
    LogCapture log;
    log.logger().Info("ssl cache updated certificates", {{"update time", "2023-11-14 22:13:20 +0000 UTC"}, {"count", "3"}});
    log.logger().Info("got mtime 2023\n");
    log.logger().Error("failed to write PID file: ", ssl_cache::Error("open /x: \"denied\""), {{"path", "/run/x.pid"}});
    log.logger().Log({ssl_cache::Time{}, Level::Debug, "dropped", {}, std::nullopt, ""});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("time=\"")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        " level=info msg=\"ssl cache updated certificates\" count=3 update time=\"2023-11-14 22:13:20 +0000 UTC\"\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" level=info msg=\"got mtime 2023\"\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(
        " level=error msg=\"failed to write PID file: open /x: \\\"denied\\\"\" path=/run/x.pid\n"))
        << lines[2];
}

TEST(LoggerSyslog, SeverityFollowsTheLevel) {
    std::vector<std::pair<int, std::string>> sent;
    std::vector<std::string> written;
    ssl_cache::Logger logger([&](const std::string &line) { written.push_back(line); });
    logger.AddHook(std::make_unique<ssl_cache::SyslogHook>(
        [&](int priority, const std::string &line) { sent.emplace_back(priority, line); }));
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    logger.Panic("p", "std::runtime_error");
    ASSERT_EQ(sent.size(), 4u);
    const int expected[] = {LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT};
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].first, expected[i]);
        EXPECT_EQ(sent[i].second + "\n", written[i]);  // the same text line
    }
    EXPECT_EQ(ssl_cache::SyslogHook::Severity(Level::Fatal), LOG_CRIT);
    EXPECT_EQ(ssl_cache::SyslogHook::Severity(Level::Debug), LOG_DEBUG);
}

TEST(LoggerFatal, WritesTheEntryAndExitsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ssl_cache::Log().Fatal("failed to detect panel"), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"failed to detect panel\"");
}

TEST(CapturePanic, LogsAtPanicLevelAfterUnwindingAndRaisesAgain) {
    LogCapture log;
    struct Step {
        ~Step() { ssl_cache::Log().Info("exiting"); }
    };
    EXPECT_THROW(ssl_cache::CapturePanic(log.logger(),
                                         []() -> int {
                                             Step step;
                                             throw std::runtime_error("index out of range");
                                         }),
                 std::runtime_error);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("msg=exiting"), std::string::npos);
    EXPECT_NE(lines[1].find("level=panic msg=\"index out of range\""), std::string::npos);
    EXPECT_EQ(ssl_cache::CapturePanic(log.logger(), [] { return 7; }), 7);
}

// ---- error reports ----------------------------------------------------------------

// A stand-in for the reporting service: keeps every event posted to the
// store endpoint of project 42; project 7 answers only when released.
class Receiver {
public:
    Receiver() {
        server_.Post("/api/42/store/", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(req.body);
            auth_.push_back(req.get_header_value("X-Sentry-Auth"));
            res.set_content("{}", "application/json");
        });
        server_.Post("/api/7/store/", [this](const httplib::Request &, httplib::Response &res) {
            release_.wait_for(std::chrono::seconds(20));
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Receiver() {
        released_.set_value();
        server_.stop();
        thread_.join();
    }
    std::string dsn(int project) const {
        return "http://pubkey:secret@127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(project);
    }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    std::vector<std::string> auth() {
        std::lock_guard lock(mutex_);
        return auth_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> bodies_, auth_;
    std::promise<void> released_;
    std::shared_future<void> release_ = released_.get_future().share();
};

TEST(Reporter, ErrorEntriesAreReportedWithTraceAndBreadcrumb) {
    Receiver receiver;
    auto logger = ssl_cache::SetupLogger("1.10-1", "/usr/bin/corvane-ramparo-ssl-cache", receiver.dsn(42));
    logger->Info("starting");
    logger->Warn("get panel certs path failed: ", ssl_cache::Error("no any certs"));
    logger->Error("forced update failed: ", ssl_cache::Error("can't create file: denied"), {{"path", "/x"}});
    ssl_cache::SetLogger(std::make_shared<ssl_cache::Logger>());

    auto bodies = receiver.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    auto event = nlohmann::json::parse(bodies[0]);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], "1.10-1");
    EXPECT_EQ(event["message"], "forced update failed: can't create file: denied");
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(event["extra"]["path"], "/x");
    const auto &exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["value"], "can't create file: denied");
    EXPECT_FALSE(exception["type"].get<std::string>().empty());
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "can't create file: denied");
    auto auth = receiver.auth();
    EXPECT_NE(auth[0].find("sentry_key=pubkey"), std::string::npos) << auth[0];
    EXPECT_NE(auth[0].find("sentry_secret=secret"), std::string::npos) << auth[0];
}

TEST(Reporter, PanicIsReportedAsFatalWithItsType) {
    Receiver receiver;
    auto logger = ssl_cache::SetupLogger("1.10-1", "x", receiver.dsn(42));
    EXPECT_THROW(ssl_cache::CapturePanic(*logger, []() -> int { throw std::out_of_range("vector index"); }),
                 std::out_of_range);
    ssl_cache::SetLogger(std::make_shared<ssl_cache::Logger>());
    auto bodies = receiver.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    auto event = nlohmann::json::parse(bodies[0]);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "std::out_of_range");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "vector index");
}

TEST(Reporter, DeliveryIsAbandonedAfterItsTimeout) {
    Receiver receiver;
    auto reporter = ssl_cache::Reporter::Create(receiver.dsn(7), "1.10-1", std::chrono::milliseconds(300));
    ASSERT_TRUE(reporter.Ok());
    ssl_cache::Report report;
    report.message = "m";
    ssl_cache::Error err = reporter.Value()->Send(report);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Timeout"), std::string::npos) << err.Text();
}

TEST(Reporter, EndpointComesFromTheDsn) {
    EXPECT_FALSE(ssl_cache::Reporter::Create("", "1.10-1", std::chrono::seconds(3)).Ok());
    EXPECT_FALSE(ssl_cache::Dsn::Parse("not a url").Ok());
    EXPECT_FALSE(ssl_cache::Dsn::Parse("http://127.0.0.1:9/5").Ok());  // no key
    auto dsn = ssl_cache::Dsn::Parse("https://abc@errors.example:9000/prefix/5");
    ASSERT_TRUE(dsn.Ok());
    EXPECT_EQ(dsn.Value().StoreUrl(), "https://errors.example:9000/prefix/api/5/store/");
    EXPECT_EQ(dsn.Value().public_key, "abc");
}

}  // namespace
