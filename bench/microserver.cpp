// micro-server: the relay's request splitting under Google Benchmark.

#include "core/qtprotocol.h"
#include "relay/requestsplit.h"

#include <benchmark/benchmark.h>

namespace {

using relay_request::Form;

QByteArray Request(Form form, int messageLength)
{
    return qtprotocol::Build("89123456789", QByteArray(messageLength, 'm'), "9001234567", form);
}

void BM_ParseRequest(benchmark::State& state)
{
    const QByteArray bytes = Request(state.range(0) ? Form::Button : Form::Enter, 60);
    for (auto _ : state)
        benchmark::DoNotOptimize(relay_server::ParseRequest(bytes));
}
BENCHMARK(BM_ParseRequest)->ArgName("button")->Arg(0)->Arg(1);

// One read of a client: one request, ten back to back, one cut short, or
// one with the longest message.
void BM_SplitRequests(benchmark::State& state, int requests, int messageLength, bool cut)
{
    QByteArray bytes;
    for (int i = 0; i < requests; ++i)
        bytes += Request(i % 2 ? Form::Button : Form::Enter, messageLength + i);
    if (cut)
        bytes.chop(5);
    for (auto _ : state)
        benchmark::DoNotOptimize(relay_server::SplitRequests(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK_CAPTURE(BM_SplitRequests, one, 1, 20, false);
BENCHMARK_CAPTURE(BM_SplitRequests, ten, 10, 20, false);
BENCHMARK_CAPTURE(BM_SplitRequests, partial, 1, 20, true);
BENCHMARK_CAPTURE(BM_SplitRequests, longest, 1, relay_request::kMaxMessage, false);

} // namespace

BENCHMARK_MAIN();
