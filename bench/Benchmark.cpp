// kestrune_bench: times the running helper against a reference echo server (kestrune_echo, started
// here) built on the same libwebsockets with the same context settings, and prints a table.
#include "BenchClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One server under test, reached on a plain and a TLS port.
struct Target {
    const char *name;
    int plainPort;
    int tlsPort;
    // Sent unchanged on every round trip; for the reference it is filled in after probing the
    // helper.
    std::string request;   // the one request sent each time
};

struct Settings {
    Target helper;
    Target reference;
    int requests;
    // Number of fresh connections timed per port kind.
    int connections;
};

double percentile(std::vector<double> samples, double fraction)
{
    std::sort(samples.begin(), samples.end());
    const size_t rank = size_t(std::ceil(fraction * double(samples.size())));
    // Nearest-rank percentile: with 5000 samples, 0.99 gives rank 4950, index 4949; an empty
    // vector makes at() throw.
    return samples.at(std::max<size_t>(rank, 1) - 1);
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// count round trips on one open connection; false when any of them fails.
bool roundTrips(const Target &target, int count, std::vector<double> *samples)
{
    BenchClient client;
    std::string reply;
    // Round trips are always timed on the plain port.
    if (!client.open(target.plainPort, false))
        return false;
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        // On failure the client is not closed; its destructor destroys the context and the
        // connection with it.
        if (!client.exchange(target.request, &reply))
            return false;
        samples->push_back(millisecondsSince(start));
    }
    client.close();
    return true;
}

// count times: TCP connect, WebSocket handshake (and TLS), one request and its reply.
bool freshConnections(const Target &target, bool tls, int count, std::vector<double> *samples)
{
    BenchClient client;
    std::string reply;
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        // Each sample covers open and one exchange; the close after it is not timed.
        if (!client.open(tls ? target.tlsPort : target.plainPort, tls) || !client.exchange(target.request, &reply))
            return false;
        samples->push_back(millisecondsSince(start));
        client.close();
    }
    return true;
}

// Runs one measurement on both targets in alternating blocks, so that load from elsewhere on the
// machine falls on both alike, and prints one row of the table.
bool measure(const char *label, const Settings &settings, int total,
             const std::function<bool(const Target &, int, std::vector<double> *)> &run)
{
    // Ten alternating blocks per target spread outside load across both.
    const int blocks = 10;
    std::vector<double> helper, reference, warmUp;
    // Warm-up results go to a vector that is never read: 5000 round trips give 251 untimed ones
    // per target.
    if (!run(settings.helper, total / 20 + 1, &warmUp) || !run(settings.reference, total / 20 + 1, &warmUp))
        return false;
    for (int block = 0; block < blocks; ++block) {
        // The remainder goes to the first blocks: 505 connections give 51 in blocks 0 to 4 and 50
        // in blocks 5 to 9.
        const int count = total / blocks + (block < total % blocks ? 1 : 0);
        if (!run(settings.helper, count, &helper) || !run(settings.reference, count, &reference))
            return false;
    }
    const double h50 = percentile(helper, 0.50), h99 = percentile(helper, 0.99);
    const double r50 = percentile(reference, 0.50), r99 = percentile(reference, 0.99);
    std::printf("| %-34s | %5d | %7.3f | %7.3f | %7.3f | %7.3f | %5.2f | %5.2f |\n", label, total, h50, h99, r50,
                r99, h50 / r50, h99 / r99);
    std::fflush(stdout);
    return true;
}

bool waitForListener(int port)
{
    const Clock::time_point start = Clock::now();
    BenchClient client;
    // Keeps trying a plain open until 10 seconds have passed since the first try.
    while (millisecondsSince(start) < 10000) {
        if (client.open(port, false)) {
            client.close();
            return true;
        }
    }
    return false;
}

QString firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Empty when the file cannot be opened; the line end and surrounding spaces are trimmed.
    return QString::fromUtf8(file.readLine()).trimmed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QString here = QCoreApplication::applicationDirPath();
    QCommandLineParser parser;
    parser.setApplicationDescription("Times the running Kestrune helper against a reference echo server.");
    parser.addHelpOption();
    const QCommandLineOption requests("requests", "Round trips on an open connection.", "n", "5000");
    const QCommandLineOption connections("connections", "Fresh connections per port kind.", "n", "500");
    const QCommandLineOption referencePort("reference-port", "First of the reference's two ports.", "port", "18142");
    const QCommandLineOption cert("cert", "Certificate for the reference's TLS port.", "file", here + "/server.crt");
    const QCommandLineOption key("key", "Private key for the reference's TLS port.", "file", here + "/server.key");
    const QCommandLineOption passFile("pass-file", "Pass phrase of the key (first line), unless "
                                      "KESTRUNE_KEY_PASSPHRASE is set.", "file", here + "/server.pass");
    parser.addOptions({requests, connections, referencePort, cert, key, passFile});
    parser.process(application);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An existing variable wins; otherwise the first line of the pass file is given to the echo
    // server.
    if (!environment.contains("KESTRUNE_KEY_PASSPHRASE"))
        environment.insert("KESTRUNE_KEY_PASSPHRASE", firstLine(parser.value(passFile)));
    const int refPort = parser.value(referencePort).toInt();
    QProcess echo;
    echo.setProcessEnvironment(environment);
    echo.setProcessChannelMode(QProcess::ForwardedChannels);
    // The echo server's arguments: plain port, TLS port (the next number), certificate and key.
    echo.start(here + "/kestrune_echo", {QString::number(refPort), QString::number(refPort + 1),
                                         parser.value(cert), parser.value(key)});
    // Only the plain port is checked; a TLS problem shows up later as a failed measurement.
    if (!echo.waitForStarted() || !waitForListener(refPort)) {
        std::fprintf(stderr, "kestrune_bench: the reference echo server did not start\n");
        return 1;
    }

    Settings settings{{"helper", 8142, 8143, "{\"action\":\"Getinfo\",\"id\":1}"},
                      {"reference", refPort, refPort + 1, std::string()},
                      parser.value(requests).toInt(), parser.value(connections).toInt()};
    // The reference echoes a message as long as the helper's Getinfo reply.
    BenchClient probe;
    std::string reply;
    // Checks that the helper is running on its plain port before anything is timed.
    if (!probe.open(8142, false) || !probe.exchange(settings.helper.request, &reply)) {
        std::fprintf(stderr, "kestrune_bench: no helper answers on ws://127.0.0.1:8142 (start build/kestrune -e)\n");
        echo.kill();
        echo.waitForFinished();
        return 1;
    }
    probe.close();
    // The padding follows the helper's reply length, so both servers send replies of nearly the
    // same size: a 200-byte reply gives 188 padding bytes.
    settings.reference.request = "{\"echo\":\"" + std::string(reply.size() - 12, 'e') + "\"}";

    std::printf("Reply size %zu bytes; times in milliseconds; helper on 8142/8143, reference on %d/%d.\n\n",
                reply.size(), refPort, refPort + 1);
    std::printf("| %-34s | %5s | %7s | %7s | %7s | %7s | %5s | %5s |\n", "measurement", "count", "helper",
                "helper", "ref.", "ref.", "ratio", "ratio");
    std::printf("| %-34s | %5s | %7s | %7s | %7s | %7s | %5s | %5s |\n", "", "", "p50", "p99", "p50", "p99",
                "p50", "p99");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(7, '-').c_str(),
                std::string(9, '-').c_str(), std::string(9, '-').c_str(), std::string(9, '-').c_str(),
                std::string(9, '-').c_str(), std::string(7, '-').c_str(), std::string(7, '-').c_str());
    std::fflush(stdout);

    // The measurements short-circuit: after the first failure the later ones are not run.
    const bool ok = measure("round trip, open connection", settings, settings.requests, roundTrips)
        && measure("connect + handshake + request, ws", settings, settings.connections,
                   [](const Target &t, int n, std::vector<double> *s) { return freshConnections(t, false, n, s); })
        && measure("connect + handshake + request, wss", settings, settings.connections,
                   [](const Target &t, int n, std::vector<double> *s) { return freshConnections(t, true, n, s); });
    // The echo server is stopped whether or not the measurements succeeded.
    echo.kill();
    echo.waitForFinished();
    if (!ok) {
        std::fprintf(stderr, "kestrune_bench: a request failed (is TLS set up on 8143? see bench/README.md)\n");
        return 1;
    }
    return 0;
}
