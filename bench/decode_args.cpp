// A cleaning's arguments object with a `data` of 500,000 rows (about 100 MB), decoded as
// the dispatcher decodes it on the window's thread, against simdjson's bare parse of the
// same text. Prints the ratio; the goal is at most 1.5. Not part of the test run.
//
//   build/bin/bench_decode_args [ROWS] [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <simdjson.h>

#include "commands/cleaning.h"
#include "engine/json_text.h"
#include "journal_arguments.h"

using namespace varnetta;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const simdjson::padded_string text(journal_cleaning_arguments(rows));

  double cold = 1e9, warm = 1e9, ours = 1e9, ours_parse = 1e9;
  simdjson::dom::parser reused;
  for (int i = 0; i < runs; ++i) {
    {
      // A parser made for this text, as a single invocation has.
      const auto t0 = clock_type::now();
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(text).get(root)) return 1;
      cold = std::min(cold, seconds_since(t0));
    }
    {
      const auto t0 = clock_type::now();
      simdjson::dom::element root;
      if (reused.parse(text).get(root)) return 1;
      warm = std::min(warm, seconds_since(t0));
    }
    {
      const auto t0 = clock_type::now();
      auto args = commands::Arguments::parse("cleaning_chronological", text);
      if (!args) return 1;
      ours_parse = std::min(ours_parse, seconds_since(t0));
      auto decoded = commands::decode_cleaning_args(*args, true);
      const double t = seconds_since(t0);
      if (!decoded || decoded->data.size() != rows) {
        std::fprintf(stderr, "decoding failed: %s\n", decoded ? "row count" : decoded.error().text.c_str());
        return 1;
      }
      ours = std::min(ours, t);
      // The decoded arguments go to the worker, which frees them off the window's thread.
    }
  }

  std::printf("arguments: %zu rows, %.1f MB (best of %d runs)\n", rows, text.size() / 1e6, runs);
  std::printf("%-48s %8.3f s  (%.2f GB/s)\n", "simdjson bare parse, reused parser", warm, text.size() / 1e9 / warm);
  std::printf("%-48s %8.3f s  (%.2f GB/s)\n", "simdjson bare parse, new parser", cold, text.size() / 1e9 / cold);
  std::printf("%-48s %8.3f s  (%.2f GB/s)\n", "ours: parse + decode + validate the invocation", ours,
              text.size() / 1e9 / ours);
  std::printf("%-48s %8.3f s\n", "  of which the parse into a document of its own", ours_parse);
  std::printf("ratio ours / bare parse (reused parser): %.2f  (goal <= 1.5)\n", ours / warm);
  std::printf("ratio ours / bare parse (new parser):    %.2f\n", ours / cold);
  return 0;
}
