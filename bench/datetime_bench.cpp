// QLBASE - base library of the Quillon mail system.
//
// RFC 822 dates read and written, against glibc in the same run. The
// corpus is 10,000 dates: half canonical ("Mon, 02 Jan 1995 10:30:00
// +0100"), half legacy forms (two-digit years, named zones, no weekday, no
// seconds; the last is none of the seven forms and falls back to the
// clock, as it does in mail). The baseline is strptime + timegm on the
// canonical form of the same dates; writing runs against strftime from a
// ready struct tm. The library's log is kept at severity 5, so the legacy
// texts that are no date cost no log line.
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/util/datetime.h"
#include "ratio.h"

namespace {

constexpr int kCorpus = 10000;
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kZones[] = {"GMT", "EST", "EDT", "PST", "UT", "CDT"};

struct Corpus {
  std::vector<std::string> mixed;      // canonical and legacy
  std::vector<std::string> canonical;  // the same dates, canonical
  std::vector<std::tm> tms;            // the same dates, ready for strftime
  std::vector<DATETIME> records;       // the same dates, ready for DateTimeToRFC822
};

const Corpus& TheCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    std::mt19937 random(1995);
    for (int i = 0; i < kCorpus; ++i) {
      std::tm tm{};
      const std::time_t t = static_cast<std::time_t>(631152000 + random() % 1000000000);  // 1990..
      gmtime_r(&t, &tm);
      const int zoneMinutes = static_cast<int>(random() % 25) * 60 - 720;
      tm.tm_gmtoff = zoneMinutes * 60;
      char canonical[64], legacy[64];
      const char sign = zoneMinutes < 0 ? '-' : '+';
      const int a = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
      std::snprintf(canonical, sizeof canonical, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                    kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, sign, a / 60, a % 60);
      switch (i % 8) {
        case 1:  // two-digit year
          std::snprintf(legacy, sizeof legacy, "%s, %d %s %02d %02d:%02d:%02d %c%02d%02d",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year % 100,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, sign, a / 60, a % 60);
          break;
        case 3:  // named zone
          std::snprintf(legacy, sizeof legacy, "%s, %02d %s %04d %02d:%02d:%02d %s",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, kZones[i % 6]);
          break;
        case 5:  // no weekday
          std::snprintf(legacy, sizeof legacy, "%02d %s %02d %02d:%02d:%02d %s", tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        kZones[i % 6]);
          break;
        case 7:  // no seconds
          std::snprintf(legacy, sizeof legacy, "%s, %02d %s %04d %02d:%02d %c%02d%02d",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                        tm.tm_hour, tm.tm_min, sign, a / 60, a % 60);
          break;
        default:
          std::snprintf(legacy, sizeof legacy, "%s", canonical);
          break;
      }
      c.mixed.emplace_back(legacy);
      c.canonical.emplace_back(canonical);
      c.tms.push_back(tm);
      DATETIME dt{};
      DateTimeFromRFC822(canonical, &dt);
      c.records.push_back(dt);
    }
    return c;
  }();
  return corpus;
}

void SetUpLog() {
  LogSetOutputDestination(0);
  LogSetSeverityLevel(5);
}

// Argument 0: the mixed corpus; 1: its canonical form.
void BM_Parse(benchmark::State& state) {
  SetUpLog();
  const Corpus& c = TheCorpus();
  const std::vector<std::string>& texts = state.range(0) == 0 ? c.mixed : c.canonical;
  for (auto _ : state) {
    for (const std::string& s : texts) {
      DATETIME dt;
      benchmark::DoNotOptimize(DateTimeFromRFC822(s.c_str(), &dt));
      benchmark::DoNotOptimize(dt);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpus);
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

void BM_StrptimeTimegm(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  for (auto _ : state) {
    for (const std::string& s : c.canonical) {
      std::tm tm{};
      benchmark::DoNotOptimize(strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S %z", &tm));
      const long offset = tm.tm_gmtoff;
      benchmark::DoNotOptimize(timegm(&tm) - offset);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpus);
}
BENCHMARK(BM_StrptimeTimegm);

void BM_WriteRFC822(benchmark::State& state) {
  SetUpLog();
  Corpus c = TheCorpus();
  char buffer[DATETIME_RFC822_SIZE];
  for (auto _ : state) {
    for (DATETIME& dt : c.records) {
      char* text = buffer;
      benchmark::DoNotOptimize(DateTimeToRFC822(&dt, &text, nullptr));
      benchmark::DoNotOptimize(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpus);
}
BENCHMARK(BM_WriteRFC822);

void BM_Strftime(benchmark::State& state) {
  const Corpus& c = TheCorpus();
  char buffer[64];
  for (auto _ : state) {
    for (const std::tm& tm : c.tms) {
      benchmark::DoNotOptimize(
          std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S %z", &tm));
      benchmark::DoNotOptimize(buffer);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCorpus);
}
BENCHMARK(BM_Strftime);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"parse mixed corpus vs strptime+timegm (canonical)", "BM_Parse/0",
                                "BM_StrptimeTimegm", "items_per_second", ">= 3"},
                               {"parse canonical vs strptime+timegm (canonical)", "BM_Parse/1",
                                "BM_StrptimeTimegm", "items_per_second", "(info)"},
                               {"write RFC 822 vs strftime", "BM_WriteRFC822", "BM_Strftime",
                                "items_per_second", ">= 1.0"}});
}
