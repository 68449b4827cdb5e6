// download_file against the fake web API server's ticketed file endpoint, into a temporary
// Downloads folder.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "branch_fakes.hpp"
#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/file_download.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/tool_args.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/log_capture.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

using test::Answer;
using test::FakeApiServer;
using test::run_until_done;
using namespace std::chrono_literals;

// Runs run_download_file against the fake server's ticketed file route and saves into a Downloads
// folder under a temporary home. Each test then checks what is on disk, what the server received
// and what was logged. A file is saved under the first free candidate name, and files or symbolic
// links already present are left untouched. A failure, a stop, a spent budget or an abandoned race
// leaves no file behind. The fixture builds each step from its own transport, tokens and byte
// limit; CancelWhenDone wraps a transport so a stop arrives just after a download completes.
const std::string kTicket = "nrvt1_TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";
constexpr auto kHangGuard = 10s;

// The names are sorted, so comparisons don't depend on directory order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits until the file has its first bytes (or the hang guard passes).
void wait_for_bytes(const std::filesystem::path& file) {
  // On timeout it returns without a signal, so the caller cancels anyway and the test still ends.
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  std::error_code error;
  while (std::chrono::steady_clock::now() < give_up) {
    // The error_code overload keeps a file that doesn't exist yet from throwing.
    auto size = std::filesystem::file_size(file, error);
    if (!error && size > 0) {
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Lets an assertion show a failure's message, and a readable marker when the outcome is a success.
std::string failure_text(const ToolOutcome& outcome) {
  const auto* failed = std::get_if<ToolFailed>(&outcome);
  return failed != nullptr ? failed->message : std::string("<not a failure>");
}

// Runs the real transport's download, then cancels `token` just before the answer is handed on,
// as when the person stops a step whose download has just finished.
class CancelWhenDone final : public Transport {
 public:
  CancelWhenDone(std::shared_ptr<Transport> real, CancellationToken token)
      : real_(std::move(real)), token_(std::move(token)) {}
  // Posts pass straight through to the real transport.
  void http_post(ApiRequest request, PostDone done) override {
    real_->http_post(std::move(request), std::move(done));
  }
  void http_download(const Url& url, int fd, std::uint64_t limit, CancellationToken cancel,
                     DownloadDone done) override {
    real_->http_download(url, fd, limit, std::move(cancel),
                         [token = token_, done = std::move(done)](DownloadResult result) mutable {
                           // The token is cancelled after the transfer has finished and before
                           // done runs, so the step sees a complete download and a cancelled token
                           // together.
                           token.cancel();
                           done(std::move(result));
                         });
  }

 private:
  std::shared_ptr<Transport> real_;
  CancellationToken token_;
};

class FileDownloadTest : public ::testing::Test {
 protected:
  // A link as the decoder admits it: http only on the host "localhost".
  DownloadFileArgs args(const std::string& file_name) const {
    // The ticket travels in the t query parameter, which the server's record is checked against
    // later.
    std::string link =
        "http://localhost:" + std::to_string(server_.port()) + "/api/computer/file?t=" + kTicket;
    auto decoded = decode_download_file(Json{{"url", link}, {"file_name", file_name}});
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
    return *decoded;
  }

  // A null transport means the fixture's own. run_until_done runs io_ until the coroutine ends,
  // and the tokens are read at each call, so reassigning them affects only later downloads.
  ToolOutcome download(const std::string& file_name, std::uint64_t limit = kDownloadByteLimit,
                       std::shared_ptr<Transport> transport = nullptr) {
    return run_until_done(
        io_, run_download_file(args(file_name),
                               DownloadStep{.transport = transport ? transport : transport_,
                                            .downloads_dir = downloads_,
                                            .deadline = deadline_,
                                            .stop = stop_,
                                            .byte_limit = limit}));
  }

  test::LogCapture log_;
  FakeApiServer server_;
  test::TempDir home_;
  // The folder is not created here; CreatesTheDownloadsFolderFirst depends on it being absent.
  std::filesystem::path downloads_ = home_.path() / "Downloads";
  boost::asio::io_context io_;
  // This initializer uses server_'s URL, so it depends on server_ being declared above it, since
  // members are built in declaration order.
  std::shared_ptr<HttpTransport> transport_ =
      *HttpTransport::create(*Url::parse(server_.base_url()));
  CancellationToken stop_;
  // As a child of stop_, deadline_ can be cancelled alone to model a spent budget.
  CancellationToken deadline_ = stop_.child_token();
};

TEST_F(FileDownloadTest, SavesUnderTheFirstFreeNameAndTouchesNothingElse) {
  struct Case {
    std::vector<std::string> present;
    std::string requested;
    std::string saved;
  };
  // The number goes before the last extension only, so archive.tar.gz becomes archive.tar (1).gz.
  // A name with no extension takes the suffix at its end, and taken numbers are skipped: with
  // report.pdf and report (1).pdf present, the file is saved as report (2).pdf.
  const std::vector<Case> cases{
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
  };
  const std::uint64_t size = 300'000;
  server_.set_fallback("file", Answer::bytes(200, size));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Each case starts from an empty folder that holds only its present files.
    std::filesystem::remove_all(downloads_);
    std::filesystem::create_directories(downloads_);
    for (const auto& name : c.present) {
      test::write_file(downloads_ / name, "kept: " + name);
    }

    ToolOutcome outcome = download(c.requested);

    EXPECT_EQ(outcome, ToolOutcome(EngineOutcome{
                           .text = "Saved " + c.saved + " to Downloads.",
                           .structured = Json{{"fileName", c.saved}, {"bytes", size}},
                       }));
    EXPECT_EQ(test::read_file(downloads_ / c.saved), FakeApiServer::generated_bytes(size));
    for (const auto& name : c.present) {
      EXPECT_EQ(test::read_file(downloads_ / name), "kept: " + name);
    }
    // Exactly one new file per case, so no partial or temporary file is left beside it.
    EXPECT_EQ(names_in(downloads_).size(), c.present.size() + 1);
  }
  EXPECT_EQ(log_.count("computer-download-saved bytes=300000"), cases.size());

  // The link went out unchanged, without credentials.
  auto gets = server_.requests("file");
  ASSERT_EQ(gets.size(), cases.size());
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].query_value("t"), kTicket);
  EXPECT_FALSE(gets[0].header("authorization"));
}

TEST_F(FileDownloadTest, ALinkInTheWayIsNeverFollowed) {
  std::filesystem::create_directories(downloads_);
  test::write_file(home_ / "elsewhere.txt", "not yours");
  // Both candidate names are symbolic links, one to a real file and one dangling. Writing through
  // either would change or create a file outside Downloads, so the save moves on to notes (2).txt
  // and neither target is touched.
  std::filesystem::create_symlink(home_ / "elsewhere.txt", downloads_ / "notes.txt");
  std::filesystem::create_symlink(home_ / "missing.txt", downloads_ / "notes (1).txt");
  server_.set_fallback("file", Answer::bytes(200, 10));

  ToolOutcome outcome = download("notes.txt");

  ASSERT_TRUE(std::holds_alternative<EngineOutcome>(outcome)) << failure_text(outcome);
  EXPECT_EQ(std::get<EngineOutcome>(outcome).text, "Saved notes (2).txt to Downloads.");
  EXPECT_EQ(test::read_file(home_ / "elsewhere.txt"), "not yours");
  EXPECT_FALSE(std::filesystem::exists(home_ / "missing.txt"));
}

TEST_F(FileDownloadTest, CreatesTheDownloadsFolderFirst) {
  server_.set_fallback("file", Answer::bytes(200, 5));
  ASSERT_FALSE(std::filesystem::exists(downloads_));
  download("a.bin");
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"a.bin"});
}

// A size equal to the limit is allowed; one byte over is a failure, and the partial file is
// deleted.
TEST_F(FileDownloadTest, TheLimitIsInclusiveAndAnOversizedFileIsRemoved) {
  constexpr std::uint64_t kLimit = 100'000;
  server_.script("file", Answer::bytes(200, kLimit));
  server_.script("file", Answer::bytes(200, kLimit + 1));

  ToolOutcome exact = download("exact.bin", kLimit);
  ASSERT_TRUE(std::holds_alternative<EngineOutcome>(exact)) << failure_text(exact);
  EXPECT_EQ(std::filesystem::file_size(downloads_ / "exact.bin"), kLimit);

  ToolOutcome over = download("over.bin", kLimit);
  // The person sees one general text, while the log keeps the reason.
  EXPECT_EQ(failure_text(over), "The file couldn't be downloaded (the link may have expired).");
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{"exact.bin"});
  EXPECT_EQ(log_.count("computer-download-failed error=file too large"), 1u);
}

TEST_F(FileDownloadTest, FailedLinksLeaveNothingBehind) {
  const std::vector<std::pair<Answer, std::string>> cases{
      {Answer::empty(404), "computer-download-failed error=file 404"},
      {Answer::html(403, "<h1>no</h1>"), "computer-download-failed error=file 403"},
      {Answer::bytes(200, 50'000).drop_after(20'000), ""},  // the HTTP client's own text
  };
  for (const auto& [answer, record] : cases) {
    SCOPED_TRACE(record);
    server_.script("file", answer);
    ToolOutcome outcome = download("report.pdf");
    EXPECT_EQ(failure_text(outcome),
              "The file couldn't be downloaded (the link may have expired).");
    EXPECT_TRUE(names_in(downloads_).empty());
    if (!record.empty()) {
      EXPECT_EQ(log_.count(record), 1u);
    }
  }
  EXPECT_EQ(log_.count("computer-download-failed error="), cases.size());
}

TEST_F(FileDownloadTest, StopOrSpentBudgetMidTransferLeavesNoFile) {
  struct Case {
    bool stop;
    std::string text;
  };
  const std::vector<Case> cases{
      {true, "Stopped by the person."},
      {false, "That took too long on the person's computer, so it was stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets new tokens, with deadline_ again a child of stop_.
    stop_ = CancellationToken();
    deadline_ = stop_.child_token();
    // Far more than arrives before the cancel; the transfer is ended long before its end.
    server_.script("file", Answer::bytes(200, 64ULL << 30));
    // The thread waits until bytes are on disk, so the cancel lands mid-transfer. It then cancels
    // stop_ or deadline_, depending on the case.
    std::thread person([&] {
      wait_for_bytes(downloads_ / "big.bin");
      (c.stop ? stop_ : deadline_).cancel();
    });
    ToolOutcome outcome = download("big.bin", 128ULL << 30);
    person.join();
    // A stop and a spent budget give different texts, though both log error=aborted.
    EXPECT_EQ(failure_text(outcome), c.text);
    EXPECT_TRUE(names_in(downloads_).empty());
  }
  EXPECT_EQ(log_.count("computer-download-failed error=aborted"), cases.size());
}

// The caller gives up on the step (a lost race, as when the relay stops waiting at the deadline):
// no file stays under the name.
TEST_F(FileDownloadTest, AbandonedDownloadLeavesNoFile) {
  server_.set_fallback("file", Answer::bytes(200, 64ULL << 30));

  // give_up is unrelated to stop_ and deadline_: here the download ends by losing the race, not by
  // a cancel through its step.
  CancellationToken give_up;
  std::thread caller([&] {
    wait_for_bytes(downloads_ / "big.bin");
    give_up.cancel();
  });
  // The coroutine lambda takes its inputs as parameters, by value, so they live in the coroutine
  // frame and not as captures of a temporary lambda object.
  auto raced =
      run_until_done(io_,
                     [](DownloadFileArgs args, DownloadStep step,
                        CancellationToken abandon) -> boost::asio::awaitable<bool> {
                       using namespace boost::asio::experimental::awaitable_operators;
                       auto first = co_await (run_download_file(std::move(args), std::move(step)) ||
                                              wait_cancelled(std::move(abandon)));
                       // The race flattens the outcome's own alternatives: the give-up is the last
                       // one.
                       co_return std::holds_alternative<std::monostate>(first);
                     }(args("big.bin"),
                                                   DownloadStep{.transport = transport_,
                                                                .downloads_dir = downloads_,
                                                                .deadline = deadline_,
                                                                .stop = stop_,
                                                                .byte_limit = 128ULL << 30},
                                                   give_up));
  caller.join();
  // The give-up won, and the partial file was still removed although the step never returned its
  // own outcome.
  EXPECT_TRUE(raced);
  EXPECT_TRUE(names_in(downloads_).empty());
}

TEST_F(FileDownloadTest, StopAfterACompleteDownloadKeepsTheFile) {
  server_.set_fallback("file", Answer::bytes(200, 1'000));
  // The stop comes only after the whole file has arrived: the outcome says stopped, yet the
  // finished file is kept.
  auto stopping = std::make_shared<CancelWhenDone>(transport_, stop_);
  EXPECT_EQ(failure_text(download("done.bin", kDownloadByteLimit, stopping)),
            "Stopped by the person.");
  EXPECT_EQ(std::filesystem::file_size(downloads_ / "done.bin"), 1'000u);
}

// Every candidate taken (the count shortened from 10,000 to keep the folder small).
TEST_F(FileDownloadTest, WhenEveryNameIsTakenNothingIsSavedOrFetched) {
  // With name_attempts set to 4, candidates 0 to 3 are filled in advance, so every name the step
  // would try is taken.
  constexpr std::size_t kAttempts = 4;
  std::filesystem::create_directories(downloads_);
  for (std::size_t n = 0; n < kAttempts; ++n) {
    // download_name_candidate is the same naming the step uses, so the files made here match its
    // candidates exactly.
    test::write_file(downloads_ / download_name_candidate("x.txt", n), "taken");
  }
  ToolOutcome outcome = run_until_done(
      io_, run_download_file(args("x.txt"), DownloadStep{.transport = transport_,
                                                         .downloads_dir = downloads_,
                                                         .deadline = deadline_,
                                                         .stop = stop_,
                                                         .name_attempts = kAttempts}));
  EXPECT_EQ(failure_text(outcome), "The file couldn't be saved in Downloads.");
  EXPECT_EQ(log_.count("computer-download-create error=no free file name"), 1u);
  // The name is chosen before any request, so with no free name nothing is fetched.
  EXPECT_TRUE(server_.requests("file").empty());
  EXPECT_EQ(names_in(downloads_).size(), kAttempts);
}

TEST_F(FileDownloadTest, AFolderThatCannotBeMadeIsNotSaved) {
  // A regular file at the Downloads path makes creating the folder fail, and nothing is requested
  // from the server.
  test::write_file(downloads_, "a file where the folder should be");
  EXPECT_EQ(failure_text(download("a.txt")), "The file couldn't be saved in Downloads.");
  EXPECT_EQ(log_.count("computer-download-create error="), 1u);
  EXPECT_TRUE(server_.requests("file").empty());
}

// Through the relay state: its transport and Downloads folder.
TEST(FileDownloadRelayTest, UsesTheRelayStateFolder) {
  FakeApiServer server;
  server.set_fallback("file", Answer::bytes(200, 7));
  test::TempDir home;
  boost::asio::io_context io;
  // The config's base_url points the relay state's transport at this test's server.
  RelayConfig config{.base_url = *Url::parse(server.base_url()),
                     .device_id = "device-0123",
                     .label = "Test machine",
                     .app_version = "9.8.7",
                     .enabled = true,
                     .platform = Platform::Linux};
  auto state = make_control_state(io.get_executor(), config, std::make_shared<test::BranchHost>(),
                                  std::make_shared<test::HookedEngine>(),
                                  RelayOptions{.downloads_dir = home.path() / "Downloads"});
  std::string link =
      "http://localhost:" + std::to_string(server.port()) + "/api/computer/file?t=" + kTicket;
  auto decoded = decode_download_file(Json{{"url", link}, {"file_name", "s.txt"}});
  ASSERT_TRUE(decoded);
  CancellationToken stop;

  ToolOutcome outcome =
      run_until_done(io, run_download_file(*state, *decoded, stop.child_token(), stop));

  EXPECT_EQ(failure_text(outcome), "<not a failure>");
  EXPECT_EQ(std::filesystem::file_size(home.path() / "Downloads" / "s.txt"), 7u);
  state.reset();
}

}  // namespace
}  // namespace nrv
