// Decodes a 65,535-point track and reports points per second, in both
// coordinate forms, against a baseline measured in the same run: unpacking
// the same points from plain fixed-size records (lat, lon, time, altitude as
// four 32-bit values), i.e. the cost of producing the decoded points without
// any compression. Run: build/bench/codec/codec_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "codec/object_codec.h"
#include "codec/testing/record_encoder.h"

namespace {

using namespace codec;
using namespace codec::testing;

constexpr int kPoints = kMaxListPoints;

// A walk with the mix of steps a recorded track has: mostly small, now and
// then a jump (GPS fixes after a tunnel), a time every one to ninety seconds.
TrackSpec WalkTrack(int precision) {
  std::mt19937 random(42);
  std::uniform_real_distribution<double> step(-0.0004, 0.0004);
  TrackSpec spec;
  spec.version = 103;
  spec.name = "benchmark track";
  spec.points.precision = precision;
  spec.points.with_times = true;
  spec.points.altitude = AltitudeForm::kDeltasThenExtraBytes;
  double lat = 22.5, lon = 114.0;
  uint32_t time = 1700000000;
  uint32_t altitude = 100;
  for (int i = 0; i < kPoints; ++i) {
    double scale = random() % 500 == 0 ? 1000 : 1;
    lat += step(random) * scale;
    lon += step(random) * scale;
    time += 1 + static_cast<uint32_t>(random() % 90);
    altitude = (altitude + 0x10000 + static_cast<uint32_t>(random() % 21) - 10) & 0xFFFF;
    uint32_t extra = static_cast<uint32_t>(random() % 4) << 16;
    spec.points.points.push_back({lat, lon, time, altitude | extra});
  }
  return spec;
}

void DecodeTrack(benchmark::State& state, int precision) {
  PayloadContainer container(kTypeTrack, EncodeTrack(WalkTrack(precision)));
  DecodedObject object;
  for (auto _ : state) {
    if (DecodeObject(container, 0, &object) <= 0) state.SkipWithError("track did not decode");
    benchmark::DoNotOptimize(object.As<TrackRecord>()->points.points.data());
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["record_bytes"] = static_cast<double>(container.Size());
}

void PlainRecordsBaseline(benchmark::State& state) {
  TrackSpec spec = WalkTrack(0);
  std::vector<uint8_t> plain(kPoints * 16);
  for (int i = 0; i < kPoints; ++i) {
    const TrackPoint& p = spec.points.points[i];
    int32_t fields[4] = {static_cast<int32_t>(ScaledCoordinate(p.latitude, 0)),
                         static_cast<int32_t>(ScaledCoordinate(p.longitude, 0)), static_cast<int32_t>(p.time),
                         static_cast<int32_t>(p.altitude)};
    std::memcpy(plain.data() + 16 * i, fields, 16);
  }
  for (auto _ : state) {
    std::vector<TrackPoint> points(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      int32_t fields[4];
      std::memcpy(fields, plain.data() + 16 * i, 16);
      points[i] = {fields[0] / 100000.0, fields[1] / 100000.0, static_cast<uint32_t>(fields[2]),
                   static_cast<uint32_t>(fields[3])};
    }
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["points/s"] =
      benchmark::Counter(static_cast<double>(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(PlainRecordsBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DecodeTrack, fixed_form, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DecodeTrack, precise_form_p7, 7)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then each benchmark's CPU time as a ratio to the
// baseline's (CPU time, since these machines are shared and wall time is not
// steady). With --benchmark_repetitions the means are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && !from_mean_.count(name))
        times_[name] = run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
        times_[name] = run.GetAdjustedCPUTime();
        from_mean_.insert(name);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string baseline = "PlainRecordsBaseline";
    if (!times_.count(baseline)) return;
    for (const auto& [name, time] : times_)
      if (name != baseline)
        std::printf("%-32s %.2fx the baseline's CPU time\n", name.c_str(), time / times_[baseline]);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> from_mean_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
