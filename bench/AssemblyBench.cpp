// kestrune_bench_assembly: time to join a large request from 40960-byte pieces, with the message
// assembly and with the naive rule that re-parses the whole pending text after every piece.
#include "MessageAssembly.h"
#include "OrvyJsonAPI.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const size_t Piece = 40960;

// Feeds the request in Piece-sized slices and marks the last slice as the end; the time covers
// only the appends.
double assemble(const std::string &request)
{
    MessageAssembly assembly;
    std::vector<MessageAssembly::Outcome> outcomes;
    const Clock::time_point start = Clock::now();
    for (size_t at = 0; at < request.size(); at += Piece) {
        const size_t length = std::min(Piece, request.size() - at);
        // For 100 KiB the request is 102399 bytes, so the slices are 40960, 40960 and 20479, the
        // last with the final flag set.
        assembly.append(request.data() + at, length, at + length == request.size(), &outcomes);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A result of -1 means the assembly did not give exactly one message of the full length.
    return outcomes.size() == 1 && outcomes.front().text.size() == request.size() ? ms : -1;
}

double reparseEachPiece(const std::string &request)
{
    std::string pending;
    bool complete = false;
    const Clock::time_point start = Clock::now();
    for (size_t at = 0; at < request.size(); at += Piece) {
        // append clamps the count, so the last slice takes only what is left of the request.
        pending.append(request, at, Piece);
        // Each call parses the whole pending text again; only the result after the last slice
        // decides completeness.
        complete = OrvyJsonAPI::IsJsonString(pending);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return complete ? ms : -1;
}

} // namespace

int main()
{
    std::printf("| request size | pieces | assembly (ms) | re-parse each piece (ms) |\n");
    std::printf("|--------------|--------|---------------|--------------------------|\n");
    for (size_t kib : {100, 512, 1024, 2048, 4000}) {
        // The JSON wrapping is 33 bytes, so the request is kib * 1024 - 1 bytes long.
        const std::string request = "{\"action\":\"Getinfo\",\"padding\":\"" + std::string(kib * 1024 - 34, 'x') + "\"}";
        std::printf("| %8zu KiB | %6zu | %13.2f | %24.2f |\n", kib, (request.size() + Piece - 1) / Piece,
                    assemble(request), reparseEachPiece(request));
    }
    return 0;
}
