// Simulated stations for the network benchmark: N MQTT clients (libmosquitto, one connection
// each, as N kyrane-ctl would hold), each publishing its live readings at RATE samples a second
// as the station's publisher sends them: a batch every 250 ms on kyrane/v1/<identity>/reading,
// QoS 1, each sample's utc the wall clock at its instant, so that the archive's "received" minus
// "utc" is the end-to-end latency.
//
// usage: kyrane-bench-stations HOST PORT STATIONS RATE SECONDS
// Prints "stations messages=M samples=S acked=A" when every batch is acknowledged.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mosquitto.h>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> acked { 0 };

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: kyrane-bench-stations HOST PORT STATIONS RATE SECONDS\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const int stations = std::atoi(argv[3]);
    const int rate = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    mosquitto_lib_init();
    std::vector<mosquitto*> clients;
    for (int s = 0; s < stations; ++s) {
        const std::string id = "kyrane-bench-station-" + std::to_string(1000 + s);
        mosquitto* m = mosquitto_new(id.c_str(), true, nullptr);
        mosquitto_publish_callback_set(m, [](mosquitto*, void*, int) { ++acked; });
        mosquitto_max_inflight_messages_set(m, 0);
        if (mosquitto_connect(m, host, port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "station %d cannot connect\n", s);
            return 1;
        }
        clients.push_back(m);
    }
    const std::int64_t start = nowMs();
    const std::int64_t total = std::int64_t(seconds * rate); // samples per station
    std::vector<std::int64_t> sent(std::size_t(stations), 0);
    long messages = 0, samples = 0;
    std::string payload;
    char number[32];
    for (bool more = true; more;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::int64_t now = nowMs();
        more = false;
        for (int s = 0; s < stations; ++s) {
            // Samples whose instant has come: sample k at start + k / rate seconds.
            std::int64_t due = std::min(total, (now - start) * rate / 1000);
            std::int64_t& k = sent[std::size_t(s)];
            more = more || due < total;
            if (due <= k)
                continue;
            const std::string identity = std::to_string(1000 + s);
            payload = "{\"rev\":1,\"identity\":\"" + identity +
                "\",\"recording\":\"bench.csv\",\"seq\":" + std::to_string(k) + ",\"utc\":[";
            std::string raw;
            for (std::int64_t i = k; i < due; ++i) {
                std::snprintf(number, sizeof number, "%s%lld", i > k ? "," : "",
                    static_cast<long long>(start + i * 1000 / rate));
                payload += number;
                std::snprintf(number, sizeof number, "%s%lld", i > k ? "," : "",
                    static_cast<long long>(70000 + i % 1000));
                raw += number;
            }
            payload += "],\"raw\":[" + raw + "],\"msas\":null}";
            const std::string topic = "kyrane/v1/" + identity + "/reading";
            if (mosquitto_publish(clients[std::size_t(s)], nullptr, topic.c_str(),
                    int(payload.size()), payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
                std::fprintf(stderr, "station %d: publish failed\n", s);
                return 1;
            }
            ++messages;
            samples += long(due - k);
            k = due;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (acked < messages && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (mosquitto* m : clients) {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, false);
        mosquitto_destroy(m);
    }
    mosquitto_lib_cleanup();
    std::printf("stations messages=%ld samples=%ld acked=%ld\n", messages, samples, acked.load());
    return acked == messages ? 0 : 1;
}
