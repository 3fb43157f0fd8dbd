// The debug request server through its queues. A command that writes 1 MiB
// of random bytes, its request sent in reply mode and its replies collected
// from the reply queue, beside memcpy of the same bytes into a chain of
// reply-sized buffers ("vs_memcpy": our rate over memcpy's); and the round
// trip of a command that writes nothing, beside one send and receive of a
// request-sized message on a queue ("vs_msgq").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "mgmt/DebugClass.h"
#include "mgmt/DebugMessages.h"
#include "sim/platform.h"
#include "util/ConsoleCommand.h"

namespace {

using namespace debugmsg;
using Clock = std::chrono::steady_clock;
constexpr size_t kPayloadBytes = 1u << 20;

const std::vector<char>& payload()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kPayloadBytes);
        std::mt19937 random(1234);
        for (char& c : b)
            c = static_cast<char>(random());
        return b;
    }();
    return bytes;
}

int payloadHandler(int, char**, std::ostream& out)
{
    out.write(payload().data(), std::streamsize(payload().size()));
    return 0;
}
int nothingHandler(int, char**, std::ostream&) { return 0; }

ConsoleCommand payloadCommand("benchPayload", "bench: writes 1 MiB", payloadHandler);
ConsoleCommand nothingCommand("benchNothing", "bench: writes nothing", nothingHandler);

struct Client
{
    MSG_Q_ID requests = msgQOpen(RequestQueue, QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO, OM_CREATE);
    MSG_Q_ID replies = msgQOpen(ReplyQueue, QueueDepth, sizeof(DebugReply), MSG_Q_FIFO, OM_CREATE);
    DebugReply reply{};

    // The command's output, or false when a queue failed.
    bool run(const char* line, std::string& text)
    {
        DebugRequest r{};
        r.requestType = CommandLineRequest;
        r.outputMode = AsReplies;
        std::strncpy(r.commandLine, line, sizeof r.commandLine - 1);
        if (msgQSend(requests, reinterpret_cast<const char*>(&r), sizeof r, WAIT_FOREVER, MSG_PRI_NORMAL) != OK)
            return false;
        text.clear();
        do {
            if (msgQReceive(replies, reinterpret_cast<char*>(&reply), sizeof reply, WAIT_FOREVER) != long(sizeof reply))
                return false;
            text.append(reply.data, reply.length);
        } while (reply.moreFollows != 0);
        return true;
    }
};

Client& client()
{
    static Client* c = [] {
        DebugClass::GetInstance()->Initialize();
        return new Client;
    }();
    return *c;
}

// The payload after the registry's own line.
bool carriesPayload(const std::string& text)
{
    const size_t end = text.find('\n');
    return end != std::string::npos && text.size() - end - 1 == kPayloadBytes &&
           std::memcmp(text.data() + end + 1, payload().data(), kPayloadBytes) == 0;
}

void BM_MiBThroughReplies(benchmark::State& state)
{
    Client& c = client();
    std::string text;
    text.reserve(kPayloadBytes + 4096);
    std::vector<std::vector<char>> chain((kPayloadBytes + ReplyDataBytes - 1) / ReplyDataBytes,
                                         std::vector<char>(ReplyDataBytes));
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!c.run("benchPayload", text)) {
            state.SkipWithError("a queue failed");
            return;
        }
        const auto t1 = Clock::now();
        for (size_t off = 0, i = 0; off < kPayloadBytes; off += ReplyDataBytes, ++i)
            std::memcpy(chain[i].data(), payload().data() + off, std::min(ReplyDataBytes, kPayloadBytes - off));
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
    }
    if (!carriesPayload(text)) {
        state.SkipWithError("the replies do not carry the command's bytes");
        return;
    }
    for (size_t off = 0, i = 0; off < kPayloadBytes; off += ReplyDataBytes, ++i)
        if (std::memcmp(chain[i].data(), payload().data() + off, std::min(ReplyDataBytes, kPayloadBytes - off)) != 0) {
            state.SkipWithError("the chain does not hold the bytes");
            return;
        }
    const double bytes = double(kPayloadBytes) * double(state.iterations());
    state.counters["MiB_per_s"] = ours > 0 ? bytes / ours / double(1 << 20) : 0;
    state.counters["memcpy_MiB_per_s"] = peer > 0 ? bytes / peer / double(1 << 20) : 0;
    state.counters["vs_memcpy"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_MiBThroughReplies)->UseRealTime();

void BM_EmptyCommandRoundTrip(benchmark::State& state)
{
    Client& c = client();
    MSG_Q_ID queue = msgQCreate(QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO);
    DebugRequest out{}, in{};
    std::memset(&out, 0x5a, sizeof out);
    std::string text;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!c.run("benchNothing", text)) {
            state.SkipWithError("a queue failed");
            break;
        }
        const auto t1 = Clock::now();
        msgQSend(queue, reinterpret_cast<const char*>(&out), sizeof out, WAIT_FOREVER, MSG_PRI_NORMAL);
        msgQReceive(queue, reinterpret_cast<char*>(&in), sizeof in, WAIT_FOREVER);
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
    }
    msgQDelete(queue);
    if (text.find("Executing command 'benchNothing'") == std::string::npos || std::memcmp(&in, &out, sizeof in) != 0) {
        state.SkipWithError("a round trip lost its message");
        return;
    }
    const double n = double(state.iterations());
    state.counters["round_trips_per_s"] = ours > 0 ? n / ours : 0;
    state.counters["msgq_per_s"] = peer > 0 ? n / peer : 0;
    state.counters["vs_msgq"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_EmptyCommandRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
