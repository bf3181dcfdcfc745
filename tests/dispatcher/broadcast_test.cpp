/*
 * Exercises a bounded fan-out channel in which each receiver gets, in order, every value sent
 * after it subscribed. A receiver that falls more than the ring's capacity behind gets one Lagged
 * error carrying the count it lost, then resumes at the oldest value kept. It sees Empty when
 * nothing is pending and, once drained, Closed after the sender is closed or destroyed. A receive
 * can be awaited and cancelled, and dropping a receiver unregisters it; the tests drive the
 * io_context by hand through the asynctest helpers.
 */
#include "dispatcher/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include "dispatcher/async_support.hpp"

using namespace tamsor;
using namespace tamsor::dispatcher;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

using Kind = RecvError::Kind;

struct BroadcastTest : ::testing::Test {
    boost::asio::io_context ctx;
    // A ring of 64 values, shared by the fixture's tests.
    BroadcastSender<int> sender{ctx.get_executor(), 64};
};

TEST_F(BroadcastTest, EverySubscriberGetsEveryLaterValueInOrder) {
    auto early = sender.subscribe();
    sender.send(1);
    auto late = sender.source().subscribe();
    sender.send(2);
    sender.send(3);

    EXPECT_EQ(early.try_recv(), 1);
    EXPECT_EQ(early.try_recv(), 2);
    EXPECT_EQ(early.try_recv(), 3);
    EXPECT_EQ(early.try_recv().error().kind, Kind::Empty);
    EXPECT_EQ(late.try_recv(), 2);  // subscribed after 1 was sent
    EXPECT_EQ(late.try_recv(), 3);
}

TEST_F(BroadcastTest, LaggingSubscriberIsToldHowManyItLostAndGoesOnWithTheOldestKept) {
    struct Case {
        int sent;
        std::uint64_t lost;
    };
    // With a ring of 64, sending 65 loses the first value and sending 200 loses 200 − 64 = 136,
    // after which the receiver reads 136 to 199. Exactly 64 loses nothing.
    for (auto [sent, lost] : {Case{64, 0}, Case{65, 1}, Case{200, 136}}) {
        BroadcastSender<int> s(ctx.get_executor(), 64);
        auto slow = s.subscribe();
        for (int i = 0; i < sent; ++i) s.send(i);
        if (lost != 0) {
            auto notice = slow.try_recv();
            ASSERT_FALSE(notice);
            EXPECT_EQ(notice.error(), (RecvError{Kind::Lagged, lost})) << sent;
        }
        for (int i = static_cast<int>(lost); i < sent; ++i) ASSERT_EQ(slow.try_recv(), i);
        EXPECT_EQ(slow.try_recv().error().kind, Kind::Empty);
    }
}

TEST_F(BroadcastTest, ReceiversDrainThenSeeTheEndWhenTheSenderIsGone) {
    auto rx = sender.subscribe();
    std::optional<std::expected<int, RecvError>> waited;
    auto waiting = sender.subscribe();
    sender.send(7);
    (void)waiting.try_recv();
    // waiting has already taken the 7, so its recv parks until the sender goes.
    asynctest::spawn(ctx.get_executor(),
                     [&]() -> awaitable<void> { waited = co_await waiting.recv(); });
    asynctest::drain(ctx);
    EXPECT_FALSE(waited);  // nothing to read yet: it waits

    { BroadcastSender<int> gone = std::move(sender); }
    // The sender was moved into a block that ended, which destroyed it. The parked receive resumes
    // with Closed, while rx still gets its unread 7 before Closed.
    asynctest::drain(ctx);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->error().kind, Kind::Closed);
    EXPECT_EQ(rx.try_recv(), 7);
    EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
}

TEST_F(BroadcastTest, DroppedReceiverIsForgotten) {
    {
        auto rx = sender.subscribe();
        EXPECT_EQ(sender.receiver_count(), 1u);
        // send returns how many receivers the value reached.
        EXPECT_EQ(sender.send(1), 1u);
    }
    EXPECT_EQ(sender.receiver_count(), 0u);
    EXPECT_EQ(sender.send(2), 0u);
}

TEST_F(BroadcastTest, WaitingReceiveCanBeCancelled) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto rx = sender.subscribe();
    asynctest::run_until_done(ctx, [&]() -> awaitable<void> {
        auto first = co_await (rx.recv() || asynctest::sleep_for(20ms));
        EXPECT_EQ(first.index(), 1u);  // the timer won; the receive let go
        // The lost race consumed nothing, so a value sent afterwards is still received.
        sender.send(5);
        EXPECT_EQ(co_await rx.recv(), 5);
    });
}

// 20000 values reach three receivers through a ring of 64. Each receiver must see strictly
// increasing values, and its received count plus its reported losses must equal 20000, so no value
// goes missing without a Lagged count.
TEST(Broadcast, BurstsBeyondTheRingLoseNothingUnreported) {
    boost::asio::io_context ctx;
    BroadcastSender<int> sender(ctx.get_executor(), 64);
    constexpr int N = 20000;
    struct Tally {
        std::uint64_t received = 0, lost = 0;
        bool ordered = true;
    };
    std::vector<Tally> tallies(3);
    std::vector<BroadcastReceiver<int>> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(sender.subscribe());
    for (int i = 0; i < 3; ++i) {
        asynctest::spawn(ctx.get_executor(), [&, i]() -> awaitable<void> {
            int last = -1;
            for (;;) {
                auto got = co_await receivers[i].recv();
                if (got) {
                    if (*got <= last) tallies[i].ordered = false;
                    last = *got;
                    ++tallies[i].received;
                } else if (got.error().kind == Kind::Lagged) {
                    tallies[i].lost += got.error().missed;
                } else {
                    co_return;
                }
            }
        });
    }
    // Bursts of uneven length, some longer than the ring, with the receivers running between.
    asynctest::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
        for (int i = 0; i < N; ++i) {
            sender.send(i);
            // Yielding after sends 0, 30, 100, 130, … leaves runs of 30 and of 70 sends between
            // the receivers' turns.
            if (i % 100 == 0 || i % 100 == 30)  // bursts of 30 and of 70
                co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                           boost::asio::use_awaitable);
        }
        // Closing ends each receiver's loop with Closed, so ctx.run returns once all four
        // coroutines have finished.
        sender.close();
    });
    ctx.run();
    for (auto& t : tallies) {
        EXPECT_TRUE(t.ordered);
        EXPECT_EQ(t.received + t.lost, static_cast<std::uint64_t>(N));
        EXPECT_GT(t.lost, 0u);  // the bursts of 70 overran the ring of 64
    }
}

}  // namespace
