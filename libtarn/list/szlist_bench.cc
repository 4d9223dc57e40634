// Appending to a string list: the time per item stays flat as the list grows,
// and the list makes one allocation per doubling of its block, none per item.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "libtarn/list/szlist.h"

extern "C" void* __libc_malloc(size_t size);

namespace {
size_t malloc_calls = 0;
}  // namespace

// Every malloc of the process is counted; glibc still serves it.
extern "C" void* malloc(size_t size) {
  ++malloc_calls;
  return __libc_malloc(size);
}

namespace {

std::vector<std::string> make_items(int count) {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    items.push_back("/volume1/share/item-" + std::to_string(i));
  }
  return items;
}

void BM_Append(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> items = make_items(count);
  size_t mallocs = 0;
  size_t lists = 0;
  for (auto _ : state) {
    size_t before = malloc_calls;
    TLIBSzList* list = TLIBCSzListAlloc(0);
    for (const std::string& item : items) {
      if (TLIBCSzListAppend(&list, item.c_str()) < 0) {
        state.SkipWithError("append failed");
        break;
      }
    }
    mallocs += malloc_calls - before;
    ++lists;
    benchmark::DoNotOptimize(list);
    TLIBCSzListFree(list);
  }
  state.SetComplexityN(count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  state.counters["mallocs_per_list"] = static_cast<double>(mallocs) / static_cast<double>(lists);
  state.counters["mallocs_per_item"] =
      static_cast<double>(mallocs) / static_cast<double>(lists) / count;
}

// Reusing a list after a reset: no allocation at all once it is large enough.
void BM_AppendAfterReset(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> items = make_items(count);
  TLIBSzList* list = TLIBCSzListAlloc(0);
  size_t before = malloc_calls;
  for (auto _ : state) {
    TLIBCSzListReset(list);
    for (const std::string& item : items) {
      benchmark::DoNotOptimize(TLIBCSzListAppend(&list, item.c_str()));
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  state.counters["mallocs_total"] = static_cast<double>(malloc_calls - before);
  TLIBCSzListFree(list);
}

}  // namespace

BENCHMARK(BM_Append)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN);
BENCHMARK(BM_AppendAfterReset)->Arg(100000);

BENCHMARK_MAIN();
