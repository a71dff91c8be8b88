// The accept retry policy, against a real listener and a process that has
// run out of descriptors.
#include "net/listener.h"

#include <fcntl.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "testing/net.h"

namespace pelmora::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Binds a listener on an ephemeral loopback port and runs its io_context on a thread of its own
// for the lifetime of each test.
class Listener : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port; a failed bind records a failure but leaves acceptor_
  // empty, which each test checks with ASSERT_TRUE before using it.
  Listener() {
    auto bound = open_listener(ioc_.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(bound.ok());
    if (bound.ok()) acceptor_.emplace(std::move(bound).value());
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Listener() override {
    // Dropping the work guard lets run() return once no handlers remain; the join must come before
    // the members are destroyed, because the thread still runs handlers that touch acceptor_.
    work_.reset();
    thread_.join();
  }

  // Connects a client while no descriptor is left and starts accepting it:
  // several pauses go by with every attempt failing.
  std::future<Result<tcp::socket>> accept_while_starved() {
    client_.emplace(acceptor_->local_endpoint().port());
    ceiling_.emplace();
    EXPECT_TRUE(ceiling_->held());
    EXPECT_TRUE(client_->connect());
    // With a 20 ms pause, the 200 ms wait below spans about ten failed attempts; a timeout there
    // shows the accept neither failed outright nor succeeded while starved.
    const AcceptRetry retry{"pelmora_server::net", "test accept failed; retrying", std::chrono::milliseconds(20)};
    // use_future makes the coroutine's result, or the exception it ends with, come out of the
    // returned future.
    auto accepted = asio::co_spawn(ioc_, accept(*acceptor_, ioc_.get_executor(), retry), asio::use_future);
    EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    return accepted;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::optional<pelmora::testing::PendingClient> client_;
  std::optional<pelmora::testing::DescriptorCeiling> ceiling_;
};

// Once the ceiling is released, a later retry succeeds, and the socket it yields must carry
// FD_CLOEXEC so it is not inherited across exec.
TEST_F(Listener, WaitsOutExhaustionThenDeliversACloseOnExecSocket) {
  ASSERT_TRUE(acceptor_);
  auto accepted = accept_while_starved();
  ceiling_->release();

  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<tcp::socket> socket = accepted.get();
  ASSERT_TRUE(socket.ok()) << socket.error().render();
  EXPECT_TRUE(::fcntl(socket->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(Listener, ClosingTheListenerWhileRetryingEndsTheWait) {
  ASSERT_TRUE(acceptor_);
  auto accepted = accept_while_starved();
  // Posting runs the close on the io_context thread, where the retrying coroutine also runs,
  // rather than concurrently from the test thread.
  asio::post(ioc_, [this] { acceptor_->close(); });

  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Released only after the future is ready, so the wake-up has to come from the close and not
  // from descriptors becoming free again.
  ceiling_->release();
  try {
    (void)accepted.get();
    ADD_FAILURE() << "a closed listener must end the wait with operation_aborted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(OpenFirstListener, TakesTheFirstAddressThatOpens) {
  asio::io_context ioc;
  auto loopback = [](unsigned short port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  // 192.0.2.1 belongs to no host here: its bind fails.
  const tcp::endpoint foreign(asio::ip::make_address("192.0.2.1"), 0);

  // An empty address list yields an error of its own rather than any bind error.
  auto none = open_first_listener(ioc.get_executor(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().render(), "could not resolve to any address");

  // The foreign address fails to bind and the loopback one succeeds, so the first address that
  // opens is the one used.
  auto second = open_first_listener(ioc.get_executor(), {foreign, loopback(0)});
  ASSERT_TRUE(second.ok()) << second.error().render();
  EXPECT_EQ(second->local_endpoint().address().to_string(), "127.0.0.1");

  // The last address's error is the one returned.
  const unsigned short taken = second->local_endpoint().port();
  // The port is still held by the listener in second, so the loopback bind fails with EADDRINUSE,
  // the error reported after both addresses fail.
  auto failed = open_first_listener(ioc.get_executor(), {foreign, loopback(taken)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().render(), Error::from_errno(EADDRINUSE).render());
}

}  // namespace
}  // namespace pelmora::net
