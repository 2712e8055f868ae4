// SPDX-License-Identifier: MIT
#include "scenarios.hpp"

#include "connection.hpp"

#include <poll.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

namespace {

using clock = std::chrono::steady_clock;

// Drives one target process through its socket and times it with the steady clock, or reads its
// resident memory. For round trips each client runs on its own thread, meets the others at a
// shared start_gate and fills a result slot of its own, which the calling thread reads after
// joining. The connect scenarios run on the calling thread and wait after each connection or burst
// until the target is back at its idle descriptor count, so that one sample does not burden the
// next. Failures reach the caller as exceptions.
std::int64_t nanoseconds_between(clock::time_point from, clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

double seconds_between(clock::time_point from, clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Holds every client until all of them are connected and warmed up, then
// lets them go at one instant.
class start_gate {
public:
    // The count must match the number of arrivals exactly: with one arrival missing, the others
    // wait forever.
    explicit start_gate(std::size_t clients) : waiting(clients) {}

    clock::time_point arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (--waiting == 0) {
            // Taken once, by the last client to arrive, so all clients measure from the same
            // instant and no warmup time is included.
            start = clock::now();
            open = true;
            opened.notify_all();
        }
        // The predicate covers spurious wakeups, and lets the last client pass without waiting, as
        // open is already true for it.
        opened.wait(lock, [this] { return open; });
        return start;
    }

private:
    // Guards waiting, open and start.
    std::mutex mutex;
    std::condition_variable opened;
    std::size_t waiting;
    bool open = false;
    clock::time_point start;
};

// The error is carried here because an exception leaving a thread's function would end the whole
// program.
struct client_result {
    std::vector<std::int64_t> nanoseconds;
    clock::time_point start;
    clock::time_point end;
    std::exception_ptr error;
};

void run_client(const std::string& path, const std::string& message, const run_length& length, start_gate& gate,
                client_result& result)
{
    bool arrived = false;
    try {
        connection peer(path);
        for (std::size_t i = 0; i < length.warmup; ++i)
            peer.round_trip(message);
        // Reserved ahead of the gate so that early growth does not fall into the timed loop. A
        // failure here still reaches the gate through the handler.
        result.nanoseconds.reserve(length.at_least * 4);
        // Set before the call, so that the handler does not arrive a second time and count waiting
        // down past zero.
        arrived = true;
        result.start = gate.arrive_and_wait();
        clock::time_point deadline = result.start + length.duration;
        clock::time_point now = clock::now();
        // Runs until both the minimum count and the duration are reached: with at_least 100 and
        // one second, a client with 40 round trips after that second goes on to 100.
        while (result.nanoseconds.size() < length.at_least || now < deadline) {
            // The end of one round trip is the start of the next, so one clock reading per message
            // is enough and the samples leave no gaps.
            clock::time_point sent = now;
            peer.round_trip(message);
            now = clock::now();
            result.nanoseconds.push_back(nanoseconds_between(sent, now));
        }
        result.end = now;
    } catch (...) {
        result.error = std::current_exception();
        // The others must not wait for a client that is gone.
        if (!arrived)
            result.start = gate.arrive_and_wait();
        result.end = result.start;
    }
}

} // namespace

samples round_trips(const target_process& target, const std::string& message, std::size_t clients,
                    const run_length& length)
{
    start_gate gate(clients);
    // Sized before the threads start and not resized afterwards, since each thread holds a
    // reference to its element.
    std::vector<client_result> results(clients);
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (std::size_t i = 0; i < clients; ++i)
        threads.emplace_back(run_client, std::cref(target.socket_path()), std::cref(message), std::cref(length),
                             std::ref(gate), std::ref(results[i]));
    // All threads are joined before any error is rethrown, because destroying a joinable thread
    // terminates the program.
    for (auto& t : threads)
        t.join();

    samples all;
    clock::time_point start = results.front().start;
    clock::time_point end = start;
    for (auto& r : results) {
        if (r.error)
            std::rethrow_exception(r.error);
        all.nanoseconds.insert(all.nanoseconds.end(), r.nanoseconds.begin(), r.nanoseconds.end());
        end = std::max(end, r.end);
    }
    // The span from the common start to the slowest client's end, not the sum over clients: 4
    // clients with 1000 messages each and a last end at 2 s give 2000 messages per second.
    all.seconds = seconds_between(start, end);
    return all;
}

samples single_connects(const target_process& target, const std::string& message, const run_length& length)
{
    // Has to be read before the first connection, as it is the level that each later wait returns
    // to.
    int idle_descriptors = target.open_descriptors();
    auto one = [&] {
        clock::time_point begin = clock::now();
        {
            connection peer(target.socket_path());
            peer.round_trip(message);
        }
        std::int64_t took = nanoseconds_between(begin, clock::now());
        // The next connection starts on a process that has let go of
        // this one.
        target.wait_for_descriptors(idle_descriptors);
        return took;
    };
    for (std::size_t i = 0; i < length.warmup; ++i)
        one();

    samples result;
    clock::time_point deadline = clock::now() + length.duration;
    while (result.nanoseconds.size() < length.at_least || clock::now() < deadline) {
        std::int64_t took = one();
        result.nanoseconds.push_back(took);
        // Sums only the samples, so the time spent waiting for descriptors does not lower the
        // rate.
        result.seconds += static_cast<double>(took) / 1e9;
    }
    return result;
}

burst_result connect_bursts(const target_process& target, const std::string& message, std::size_t connections,
                            const run_length& length)
{
    int idle_descriptors = target.open_descriptors();
    auto one = [&](burst_result& into) {
        std::vector<connection> peers;
        std::vector<clock::time_point> begins;
        // Keeps the connections from being moved by a growing vector while the burst is timed.
        peers.reserve(connections);
        clock::time_point first = clock::now();
        for (std::size_t i = 0; i < connections; ++i) {
            begins.push_back(clock::now());
            peers.emplace_back(target.socket_path());
            peers.back().send(message);
        }
        std::vector<pollfd> waiting;
        for (auto& p : peers)
            waiting.push_back({p.fd(), POLLIN, 0});
        std::size_t left = connections;
        clock::time_point last = first;
        while (left > 0) {
            // No time limit of its own: a dead peer fails the receive.
            if (::poll(waiting.data(), waiting.size(), -1) < 0)
                throw std::runtime_error("poll failed");
            for (std::size_t i = 0; i < connections; ++i) {
                if (waiting[i].fd < 0 || !waiting[i].revents)
                    continue;
                peers[i].receive_echo_of(message);
                // Read after the receive, so an echo handled late in one pass also includes the
                // time spent receiving those before it.
                last = clock::now();
                into.per_connection.nanoseconds.push_back(nanoseconds_between(begins[i], last));
                // poll ignores negative descriptors. Marking the entry instead of erasing it keeps
                // the indices in step with peers and begins.
                waiting[i].fd = -1;
                --left;
            }
        }
        into.whole.nanoseconds.push_back(nanoseconds_between(first, last));
        into.whole.seconds += seconds_between(first, last);
        peers.clear();
        target.wait_for_descriptors(idle_descriptors);
    };

    // One whole burst is the warmup here, whatever length.warmup says, and its samples are
    // dropped.
    burst_result warmup;
    one(warmup);
    burst_result result;
    clock::time_point deadline = clock::now() + length.duration;
    while (result.whole.nanoseconds.size() < length.at_least || clock::now() < deadline)
        one(result);
    // The connections of a burst overlap in time, so their rate needs the bursts' wall time: two
    // bursts of 100 taking 10 ms each give 200 samples in 0.02 s.
    result.per_connection.seconds = result.whole.seconds;
    return result;
}

memory_result idle_memory(const target_process& target, const std::string& message, std::size_t first,
                          std::size_t second)
{
    memory_result result;
    result.kib_at_zero = target.resident_kib();
    std::vector<connection> peers;
    peers.reserve(second);
    // The count is a total, not an addition: 100 and then 1000 opens 900 more. With second below
    // first, nothing more would open. The peers stay open until the function returns.
    auto open_up_to = [&](std::size_t count) {
        while (peers.size() < count) {
            peers.emplace_back(target.socket_path());
            peers.back().round_trip(message);
        }
    };
    open_up_to(first);
    result.kib_at_first = target.resident_kib();
    open_up_to(second);
    result.kib_at_second = target.resident_kib();
    return result;
}

} // namespace bench
