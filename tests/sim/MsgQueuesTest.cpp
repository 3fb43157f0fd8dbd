#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "sim/platform.h"

namespace {

template <class F> bool eventually(F cond)
{
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

}  // namespace

TEST(MsgQueues, SeventeenthNoWaitSendToSixteenDeepQueueFails)
{
    MSG_Q_ID q = msgQCreate(16, 64, MSG_Q_PRIORITY);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 16; ++i) {
        char msg[8] = {static_cast<char>(i)};
        ASSERT_EQ(msgQSend(q, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL), OK) << i;
    }
    char msg[8] = {};
    EXPECT_EQ(msgQSend(q, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(msgQNumMsgs(q), 16);
    char out[64];
    EXPECT_EQ(msgQReceive(q, out, sizeof out, NO_WAIT), 8);
    EXPECT_EQ(out[0], 0);  // first in, first out
    EXPECT_EQ(msgQSend(q, msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQDelete(q), OK);
}

TEST(MsgQueues, LengthsAndPriorities)
{
    MSG_Q_ID q = msgQCreate(4, 16, MSG_Q_FIFO);
    char big[17] = {};
    EXPECT_EQ(msgQSend(q, big, 17, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errno, S_msgQLib_INVALID_MSG_LENGTH);
    EXPECT_EQ(msgQSend(q, "normal", 7, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(msgQSend(q, "urgent", 7, NO_WAIT, MSG_PRI_URGENT), OK);
    EXPECT_EQ(msgQSend(q, "", 0, NO_WAIT, MSG_PRI_NORMAL), OK);
    char out[16];
    EXPECT_EQ(msgQReceive(q, out, sizeof out, NO_WAIT), 7);
    EXPECT_STREQ(out, "urgent");
    EXPECT_EQ(msgQReceive(q, out, 3, NO_WAIT), 3);  // cut to the buffer
    EXPECT_EQ(memcmp(out, "nor", 3), 0);
    EXPECT_EQ(msgQReceive(q, out, sizeof out, NO_WAIT), 0);
    EXPECT_EQ(msgQReceive(q, out, sizeof out, NO_WAIT), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_UNAVAILABLE);
    EXPECT_EQ(msgQCreate(0, 16, 0), nullptr);
    EXPECT_EQ(msgQNumMsgs(nullptr), ERROR);
    msgQDelete(q);
}

TEST(MsgQueues, ReceiveTimesOutInTicks)
{
    MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    char out[8];
    uint64_t t0 = tick64Get();
    EXPECT_EQ(msgQReceive(q, out, sizeof out, 5), ERROR);
    EXPECT_EQ(errno, S_objLib_OBJ_TIMEOUT);
    EXPECT_GE(tick64Get() - t0, 5u);
    msgQDelete(q);
}

TEST(MsgQueues, BlockedSenderGoesOnWhenSpaceFrees)
{
    MSG_Q_ID q = msgQCreate(1, 8, MSG_Q_FIFO);
    ASSERT_EQ(msgQSend(q, "a", 2, NO_WAIT, MSG_PRI_NORMAL), OK);
    std::atomic<int> rc{1};
    taskSpawnFunction("tSender", 100, 0, 65536, [&] { rc = msgQSend(q, "b", 2, WAIT_FOREVER, MSG_PRI_NORMAL); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), 1);
    char out[8];
    EXPECT_EQ(msgQReceive(q, out, sizeof out, WAIT_FOREVER), 2);
    EXPECT_STREQ(out, "a");
    EXPECT_TRUE(eventually([&] { return rc.load() == OK; }));
    EXPECT_EQ(msgQReceive(q, out, sizeof out, WAIT_FOREVER), 2);
    EXPECT_STREQ(out, "b");
    msgQDelete(q);
}

TEST(MsgQueues, DeleteWakesBlockedReceiverWithError)
{
    MSG_Q_ID q = msgQCreate(4, 8, MSG_Q_PRIORITY);
    std::atomic<long> rc{1};
    std::atomic<int> err{0};
    TASK_ID id = taskSpawnFunction("tRecv", 100, 0, 65536, [&] {
        char out[8];
        long r = msgQReceive(q, out, sizeof out, WAIT_FOREVER);
        err = errno;
        rc = r;
    });
    ASSERT_TRUE(eventually([&] { return taskIsPended(id) == TRUE; }));
    EXPECT_EQ(msgQDelete(q), OK);
    EXPECT_TRUE(eventually([&] { return rc.load() == ERROR; }));
    EXPECT_EQ(err.load(), S_objLib_OBJ_DELETED);
}

TEST(MsgQueues, NamedQueuesOpenByName)
{
    EXPECT_EQ(msgQOpen("/tQueueAbsent", 1, 8, 0, 0), nullptr);
    EXPECT_EQ(errno, S_objLib_OBJ_NOT_FOUND);
    MSG_Q_ID a = msgQOpen("/tQueueNamed", 2, 16, MSG_Q_FIFO, OM_CREATE);
    ASSERT_NE(a, nullptr);
    MSG_Q_ID b = msgQOpen("/tQueueNamed", 2, 16, MSG_Q_FIFO, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(msgQOpen("/tQueueNamed", 2, 16, MSG_Q_FIFO, OM_CREATE | OM_EXCL), nullptr);
    EXPECT_EQ(errno, S_objLib_OBJ_NAME_CLASH);
    EXPECT_EQ(msgQSend(a, "hello", 6, NO_WAIT, MSG_PRI_NORMAL), OK);
    char out[16];
    EXPECT_EQ(msgQReceive(b, out, sizeof out, NO_WAIT), 6);
    EXPECT_EQ(msgQClose(b), OK);
    EXPECT_EQ(msgQOpen("/tQueueNamed", 2, 16, MSG_Q_FIFO, 0), a);  // a close keeps the queue
    EXPECT_EQ(msgQDelete(a), OK);
    EXPECT_EQ(msgQOpen("/tQueueNamed", 2, 16, MSG_Q_FIFO, 0), nullptr);
}

TEST(MsgQueues, ProducersAndConsumersLoseNothing)
{
    MSG_Q_ID q = msgQCreate(8, sizeof(int), MSG_Q_FIFO);
    SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
    constexpr int kProducers = 3, kConsumers = 3, kEach = 1500;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    for (int p = 0; p < kProducers; ++p)
        taskSpawnFunction("tProd", 100, 0, 65536, [&, p] {
            for (int i = 0; i < kEach; ++i) {
                int v = p * kEach + i;
                msgQSend(q, reinterpret_cast<char*>(&v), sizeof v, WAIT_FOREVER, MSG_PRI_NORMAL);
            }
            semGive(done);
        });
    for (int c = 0; c < kConsumers; ++c)
        taskSpawnFunction("tCons", 100, 0, 65536, [&] {
            int v;
            while (msgQReceive(q, reinterpret_cast<char*>(&v), sizeof v, 60) == sizeof v) {
                sum += v;
                ++received;
            }
            semGive(done);
        });
    for (int i = 0; i < kProducers + kConsumers; ++i) ASSERT_EQ(semTake(done, 120 * 60), OK);
    constexpr long n = long(kProducers) * kEach;
    EXPECT_EQ(received.load(), n);
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
    msgQDelete(q);
    semDelete(done);
}
