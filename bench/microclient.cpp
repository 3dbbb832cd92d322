// micro-client: the program's pure rules under Google Benchmark: request building, conversion, the number file.

#include "fakeview.h"
#include "messaging/numberbook.h"
#include "platform/core/conversion.h"
#include "platform/core/errors.h"
#include "platform/core/stringlist.h"
#include "platform/qt/files.h"
#include "protocol/request.h"

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

std::vector<std::string> Numbers(int entries)
{
    std::vector<std::string> out;
    for (int i = 0; i < entries; ++i)
        out.push_back(std::to_string(912000000 + i * 7));
    return out;
}

void BM_BuildRequest(benchmark::State& state)
{
    // The longest message the field takes, and the button's Cyrillic opening.
    const std::string message(std::size_t(state.range(0)), '\xE0');
    for (auto _ : state)
        benchmark::DoNotOptimize(
            relay_request::Build("89123456789", message, "9001234567", relay_request::Form::Button));
}
BENCHMARK(BM_BuildRequest)->Arg(20)->Arg(120);

void BM_StrToInt(benchmark::State& state, const char* text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(StrToInt(text));
}
BENCHMARK_CAPTURE(BM_StrToInt, decimal, "19");
BENCHMARK_CAPTURE(BM_StrToInt, leading_spaces, "   2147483647");
BENCHMARK_CAPTURE(BM_StrToInt, dollar_hex, "$7fffffff");

void BM_StrToIntRefused(benchmark::State& state)
{
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(StrToInt("12a"));
        } catch (const EConvertError&) {
        }
    }
}
BENCHMARK(BM_StrToIntRefused);

void BM_IntToStr(benchmark::State& state)
{
    std::int64_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(IntToStr(value++ % 121));
}
BENCHMARK(BM_IntToStr);

void BM_ParseNumberFile(benchmark::State& state)
{
    const std::string bytes = stringlist::Serialize(Numbers(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(stringlist::Parse(bytes));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseNumberFile)->Arg(20)->Arg(1000)->Arg(100000);

void BM_SerializeNumberFile(benchmark::State& state)
{
    const std::vector<std::string> entries = Numbers(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(stringlist::Serialize(entries));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SerializeNumberFile)->Arg(20)->Arg(1000)->Arg(100000);

// The number book's load through its view, from a file in the page cache.
void BM_NumberBookLoad(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath(QStringLiteral("nomer.txt")).toStdString();
    platform::PosixFiles files;
    stringlist::SaveToFile(files, path, Numbers(int(state.range(0))));
    RunState run;
    FakeView view;
    NumberBook book(run, view, files, path);
    for (auto _ : state) {
        book.Load();
        benchmark::DoNotOptimize(view.items.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NumberBookLoad)->Arg(20)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
