// The request queue, the one-shot replies and the handle, with the test playing the dispatcher.
#include "dispatcher/handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>


#include "dispatcher/async_support.hpp"

using namespace tamsor;
using namespace tamsor::dispatcher;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

// `channels` is optional so a test can destroy it, and with it the first handle, while keeping
// moved-out parts alive.
struct HandleTest : ::testing::Test {
    boost::asio::io_context ctx;
    std::optional<DispatcherChannels> channels{make_dispatcher_channels(ctx.get_executor())};
    DispatcherHandle& handle() { return channels->handle; }
    RequestReceiver& requests() { return channels->requests; }

    // Sends DeleteByPosition(i) and records its answer.
    std::vector<std::optional<DispatchResult>> answers;
    // `answers` is sized before any caller is spawned, so each caller's index is valid. An entry
    // stays empty until that request is answered. The drain runs until every caller is either
    // queued or blocked.
    void send_numbered(int count) {
        answers.resize(count);
        for (int i = 0; i < count; ++i)
            asynctest::spawn(ctx.get_executor(), [this, i]() -> awaitable<void> {
                Request request = req::DeleteByPosition{static_cast<SlotPosition>(i)};
                answers[i] = co_await handle().request(std::move(request));
            });
        asynctest::drain(ctx);
    }
    // `try_receive` returns a variant; anything other than an envelope, such as an empty or ended
    // queue, gives nullopt.
    std::optional<Envelope> take() {
        auto polled = requests().try_receive();
        if (auto* e = std::get_if<Envelope>(&polled)) return std::move(*e);
        return std::nullopt;
    }
    static SlotPosition position_of(const Envelope& e) {
        return std::get<req::DeleteByPosition>(e.request).position;
    }
};

// True only for a request that was answered, and answered with an error of kind
// `DispatcherShutdown`.
bool is_shutdown(const std::optional<DispatchResult>& r) {
    return r && !*r && r->error().is<err::DispatcherShutdown>();
}

// With 33 callers, 32 fit in the queue and the 33rd waits for room. No caller gets an answer until
// its request is served.
TEST_F(HandleTest, The33rdRequestWaitsForRoomAndIsNotRefused) {
    send_numbered(33);
    for (auto& a : answers)
        EXPECT_FALSE(a) << (*a ? "ok" : a->error().message());  // nobody refused, nobody answered

    // Serving one makes room; the waiting request enters the queue behind the others.
    for (int served = 0; served < 33; ++served) {
        auto e = take();
        ASSERT_TRUE(e) << served;
        // Positions come out 0..32 in order, so the caller that waited is served last.
        EXPECT_EQ(position_of(*e), served);  // queue order
        e->reply.send(resp::Ok{});
        // Draining after each reply lets the answered caller resume and lets the waiting sender
        // move into the freed place.
        asynctest::drain(ctx);
    }
    for (auto& a : answers) ASSERT_TRUE(a && *a);
}

TEST_F(HandleTest, EndOfTheDispatcherFailsQueuedWaitingAndLaterRequestsWithShutdown) {
    send_numbered(34);      // 32 queued, 2 waiting for room
    auto in_hand = take();  // the one being served when the task ends
    asynctest::drain(ctx);
    // Closing the receiver plays the end of the dispatcher while requests are still queued and one
    // caller still waits for room.
    channels->requests.close();
    in_hand.reset();  // dropped unanswered
    asynctest::drain(ctx);
    // Every caller fails the same way: the one whose reply was dropped, those still queued, and
    // the one still waiting.
    for (int i = 0; i < 34; ++i) EXPECT_TRUE(is_shutdown(answers[i])) << i;

    std::optional<DispatchResult> later;
    asynctest::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
        Request ping = req::Ping{};
        later = co_await handle().request(std::move(ping));
    });
    asynctest::drain(ctx);  // no waiting: refused at once
    EXPECT_TRUE(is_shutdown(later));
}

TEST_F(HandleTest, AnswerArrivesUnchanged) {
    send_numbered(1);
    auto e = take();
    ASSERT_TRUE(e);
    // The error is sent as is; the check below shows the slot and the escaped quote in the user id
    // arriving unchanged.
    e->reply.send(std::unexpected(DispatcherError(err::DuplicateFingerprint{7, "u\"1"})));
    asynctest::drain(ctx);
    ASSERT_TRUE(answers[0] && !*answers[0]);
    EXPECT_EQ(answers[0]->error().message(),
              "finger is already enrolled at slot 7 (existing user: Some(\"u\\\"1\"))");
}

TEST_F(HandleTest, DispatcherSeesWhenTheCallerStoppedWaiting) {
    using namespace boost::asio::experimental::awaitable_operators;
    bool caller_done = false;
    asynctest::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
        Request identify = req::IdentifyOnce{};
        // The `||` races the request against a 30 ms sleep. When the sleep wins, the request is
        // cancelled, and that cancellation is what `receiver_gone` reports to the dispatcher's
        // side.
        co_await (handle().request(std::move(identify)) || asynctest::sleep_for(30ms));
        caller_done = true;
    });
    asynctest::drain(ctx);
    auto e = take();
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->reply.receiver_gone());
    asynctest::run_until_done(ctx, [&]() -> awaitable<void> {
        while (!caller_done) co_await asynctest::sleep_for(5ms);
    });
    EXPECT_TRUE(e->reply.receiver_gone());
    e->reply.send(resp::Unidentified{});  // goes nowhere, harmlessly
}

// 400 callers go through a queue much smaller than that, so most of them must wait for room.
// `wrong` counts any answer that is an error, is not `EnrolledAt`, or carries another position.
TEST(HandleLoad, ManyCallersAreAllServedThroughAFullQueue) {
    boost::asio::io_context ctx;
    auto channels = make_dispatcher_channels(ctx.get_executor());
    constexpr int callers = 400;
    int answered = 0, wrong = 0;
    for (int i = 0; i < callers; ++i) {
        asynctest::spawn(ctx.get_executor(),
                         [h = channels.handle, i, &answered, &wrong]() -> awaitable<void> {
                             Request request = req::DeleteByPosition{static_cast<SlotPosition>(i)};
                             auto r = co_await h.request(std::move(request));
                             auto* ok = r ? std::get_if<resp::EnrolledAt>(&*r) : nullptr;
                             if (!ok || ok->position != i) ++wrong;
                             ++answered;
                         });
    }
    // The stand-in dispatcher echoes each position back.
    asynctest::spawn(
        ctx.get_executor(), [rx = std::move(channels.requests)]() mutable -> awaitable<void> {
            while (auto e = co_await rx.receive())
                e->reply.send(
                    resp::EnrolledAt{std::get<req::DeleteByPosition>(e->request).position});
        });
    { auto gone = std::move(channels.handle); }  // the callers' copies keep the queue open
    ctx.run();  // ends once every caller is done and the queue ended
    EXPECT_EQ(answered, callers);
    EXPECT_EQ(wrong, 0);
}

TEST_F(HandleTest, DroppingEveryHandleEndsTheQueueAfterWhatWasQueued) {
    send_numbered(2);
    // The receiver is moved out before `channels.reset()`, so it outlives the first handle.
    RequestReceiver rx = std::move(channels->requests);
    std::optional<DispatcherHandle> second = handle();
    channels.reset();  // the first handle is gone, the second keeps the queue open
    asynctest::run_until_done(ctx, [&]() -> awaitable<void> {
        EXPECT_TRUE(co_await rx.receive());
        EXPECT_TRUE(co_await rx.receive());
        // The queue is empty but not ended, because `second` is still alive.
        EXPECT_FALSE(std::holds_alternative<QueueEnded>(rx.try_receive()));
        // The last handle goes while the dispatcher waits: the wait ends.
        asynctest::spawn(co_await boost::asio::this_coro::executor, [&]() -> awaitable<void> {
            co_await asynctest::sleep_for(10ms);
            second.reset();
        });
        EXPECT_FALSE(co_await rx.receive());
    });
}

}  // namespace
