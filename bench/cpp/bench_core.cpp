// Throughput of the core against a plain DOM parse of the same bytes.
//
// For each *.json file of the data folder (and each *.ndjson file, line by
// line) this registers six cases: a simdjson DOM parse, the structural tape
// alone, flatten, unflatten of the flattened text, normal mode and flatten
// with every type conversion on. The engines run through validate_and_run,
// the entry the Python module calls, so each case costs what a caller pays:
// configuration check, the run and the result text. After Google Benchmark's
// own output a summary table gives each case's time per document (or per
// batch of lines) and its ratio to the parse of the same file, then the
// ratios the project tracks.
//
// Usage: bench_core [DATA_DIR] [--benchmark_...]
// DATA_DIR defaults to $BENCH_DATA, then ../shared/data/bench.
// --benchmark_min_time defaults to 0.2 (seconds per case).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "batch/driver.h"
#include "builder/config.h"
#include "tape/tape.h"

namespace {

using plyfold::Config;
using plyfold::JsonOutput;
using plyfold::OperationMode;
using plyfold::Result;

// The cases in table order; the parse is the reference of every ratio.
enum Case { kParse, kTape, kFlatten, kUnflatten, kNormal, kFlattenConvert, kCaseCount };
// Indexed by Case, so the order must follow the enum. The same strings start the benchmark names
// and the keys the summary looks up, as in "flatten/twitter.json".
constexpr const char* kCaseNames[kCaseCount] = {"parse",     "tape",   "flatten",
                                                "unflatten", "normal", "flatten_convert"};

// One input file: a single document (*.json) or one document per non-blank
// line (*.ndjson), which the engines take as one batch.
struct Input {
  std::string name;
  // Owns the bytes that documents points into, so it must not change or move once those views are
  // taken.
  std::string text;
  bool lines = false;
  std::vector<std::string_view> documents;        // views into text
  std::vector<simdjson::padded_string> padded;    // the same documents, padded once
  std::vector<std::string> flattened;             // unflatten's input
  std::vector<std::string_view> flattened_views;  // views into flattened
  size_t flattened_bytes = 0;
  // Indexed by Case. A set entry keeps register_cases from registering that case, and
  // print_summary shows "n/a" with the text as a note.
  std::optional<std::string> not_available[kCaseCount];  // why a case was left out
};

// An empty line counts as blank too, because the search finds nothing in it.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string, which
// load still treats as one document if the file is *.json.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// Everything but the mode and the four conversion switches keeps its default, so differences
// between cases come from these alone.
Config config_for(OperationMode mode, bool convert = false) {
  Config config = plyfold::default_config();
  config.mode = mode;
  if (convert) {
    // What auto_convert_types(True) switches on.
    config.conversion.convert_nulls = true;
    config.conversion.convert_booleans = true;
    config.conversion.convert_dates = true;
    config.conversion.convert_numbers = true;
  }
  return config;
}

// One document or the whole batch of lines, the way the module hands them over.
Result<JsonOutput> run(const Config& config, const Input& input,
                       const std::vector<std::string_view>& documents) {
  // The argument type picks the overload: a vector runs as a batch, a single view as one document.
  // The second form needs a non-empty list, which load ensures by dropping files without
  // documents.
  if (input.lines) return plyfold::validate_and_run(config, documents);
  return plyfold::validate_and_run(config, documents.front());
}

// Moves the texts out, so the output must not be read afterwards. Alternative 0 holds the single
// text, alternative 1 the texts of a batch.
std::vector<std::string> texts_of(JsonOutput& output) {
  if (output.is_single()) return {std::move(std::get<0>(output.texts))};
  return std::move(std::get<1>(output.texts));
}

// Built once in main and shared by all files. The registered bodies keep pointers to these
// members, so the object must outlive the benchmark run.
struct Configs {
  Config flatten = config_for(OperationMode::Flatten);
  Config unflatten = config_for(OperationMode::Unflatten);
  Config normal = config_for(OperationMode::Normal);
  Config flatten_convert = config_for(OperationMode::Flatten, true);
};

// Loads a file and runs every case once, recording the ones that fail.
std::unique_ptr<Input> load(const std::filesystem::path& path, const Configs& configs,
                            simdjson::dom::parser& parser) {
  // On the heap so that the address stays the same when main moves the pointer into its vector.
  // The views into text and the pointers held by the registered bodies depend on that.
  auto input = std::make_unique<Input>();
  input->name = path.filename().string();
  input->lines = path.extension() == ".ndjson";
  std::optional<std::string> text = read_file(path);
  if (!text) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return nullptr;
  }
  // The text has to reach its final place before views are taken: moving a short string later
  // could leave them dangling.
  input->text = std::move(*text);
  const std::string_view all(input->text);
  if (input->lines) {
    // For "a\n\nb" the steps are start 0 to end 1 ("a"), start 2 to end 2 (blank, skipped), then
    // start 3 with no newline left, so end becomes 4 ("b"). Start is then 5 and the loop stops.
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      const std::string_view line = all.substr(start, end - start);
      if (!is_blank(line)) input->documents.push_back(line);
      start = end + 1;
    }
  } else {
    input->documents.push_back(all);
  }
  // Only a *.ndjson file without a non-blank line gets here, since a *.json file always adds one
  // document. It is left out without a message.
  if (input->documents.empty()) return nullptr;
  // simdjson may read past the end of its input and needs padding there. Copying the documents
  // here keeps that cost out of the timed parse.
  for (std::string_view document : input->documents) input->padded.emplace_back(document);

  // One failing document rules out the parse case for the whole file, as a time over only some of
  // its lines could not be compared with the engines' times.
  for (const simdjson::padded_string& document : input->padded) {
    simdjson::dom::element root;
    if (auto error = parser.parse(document).get(root)) {
      input->not_available[kParse] = std::string("simdjson: ") + simdjson::error_message(error);
      break;
    }
  }
  for (std::string_view document : input->documents) {
    Result<plyfold::StructuralTape> tape = plyfold::build_tape(document);
    if (!tape) {
      input->not_available[kTape] = tape.error().display();
      break;
    }
  }
  // Unflatten is missing from this list because its input is the result of the flatten run; it is
  // tried separately below.
  const std::pair<Case, const Config*> engines[] = {
      {kFlatten, &configs.flatten},
      {kNormal, &configs.normal},
      {kFlattenConvert, &configs.flatten_convert},
  };
  for (const auto& [which, config] : engines) {
    Result<JsonOutput> result = run(*config, *input, input->documents);
    if (!result) {
      input->not_available[which] = result.error().display();
    } else if (which == kFlatten) {
      // Keeps the result of the trial run, so that unflatten can be timed without flattening
      // again.
      input->flattened = texts_of(result.value());
    }
  }
  if (input->not_available[kFlatten]) {
    input->not_available[kUnflatten] = "flatten failed";
  } else {
    // The views are taken only now that flattened is complete; adding strings to it later could
    // move them and break the views.
    for (const std::string& flat : input->flattened) {
      input->flattened_views.push_back(flat);
      input->flattened_bytes += flat.size();
    }
    Result<JsonOutput> result = run(configs.unflatten, *input, input->flattened_views);
    if (!result) input->not_available[kUnflatten] = result.error().display();
  }
  return input;
}

// Only registers; the bodies run later, inside RunSpecifiedBenchmarks. They hold pointers or
// references to the input, the configs and the parser, so the caller must keep all three alive
// until then.
void register_cases(const Input& input, const Configs& configs, simdjson::dom::parser& parser) {
  const auto bytes = static_cast<int64_t>(input.text.size());
  const auto add = [&](Case which, int64_t processed, auto body) {
    if (input.not_available[which]) return;
    const std::string name = std::string(kCaseNames[which]) + "/" + input.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [processed, body](benchmark::State& state) {
                                   // One iteration handles the whole file, every line of a batch
                                   // included, so the time per iteration is the time per file.
                                   for (auto _ : state) body();
                                   // The library divides this total by the measured time to get
                                   // the rate. With 100 iterations over 2,000,000 bytes it is
                                   // 200,000,000.
                                   state.SetBytesProcessed(state.iterations() * processed);
                                 })
        ->Unit(benchmark::kMicrosecond)
        // Batches of lines may run on the worker pool: wall time is what counts.
        ->UseRealTime();
  };
  const Input* in = &input;
  add(kParse, bytes, [in, &parser] {
    for (const simdjson::padded_string& document : in->padded) {
      simdjson::dom::element root;
      auto error = parser.parse(document).get(root);
      benchmark::DoNotOptimize(error);
      benchmark::DoNotOptimize(root);
    }
  });
  add(kTape, bytes, [in] {
    for (std::string_view document : in->documents) {
      Result<plyfold::StructuralTape> tape = plyfold::build_tape(document);
      benchmark::DoNotOptimize(tape);
    }
  });
  // Builds a body that makes the same call as the trial run in load. The result is not checked for
  // errors here, because cases that failed there are not registered.
  const auto engine = [in](const Config* config, const std::vector<std::string_view>* documents) {
    return [in, config, documents] {
      Result<JsonOutput> result = run(*config, *in, *documents);
      benchmark::DoNotOptimize(result);
    };
  };
  add(kFlatten, bytes, engine(&configs.flatten, &input.documents));
  // Unflatten reads the flattened text, whose size differs from the file's, so its rate is based
  // on flattened_bytes.
  add(kUnflatten, static_cast<int64_t>(input.flattened_bytes),
      engine(&configs.unflatten, &input.flattened_views));
  add(kNormal, bytes, engine(&configs.normal, &input.documents));
  add(kFlattenConvert, bytes, engine(&configs.flatten_convert, &input.documents));
}

// The console output as usual, plus each case's best time per iteration.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own console output does.
  CollectingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      // With repetitions the library also reports aggregates such as the mean; these are not
      // measurements and are skipped. The test for zero iterations protects the division below.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // The accumulated time covers all iterations and is in seconds: 0.2 s over 100 iterations
      // gives 0.002 s.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // function_name is the name as registered, without the "/real_time" suffix that UseRealTime
      // adds to the full name, so seconds() can rebuild the key. emplace leaves an existing entry
      // alone, and repetitions then keep the smaller time.
      auto [it, added] = seconds_.emplace(run.run_name.function_name, seconds);
      if (!added) it->second = std::min(it->second, seconds);
    }
  }

  std::optional<double> seconds(Case which, const std::string& file) const {
    auto it = seconds_.find(std::string(kCaseNames[which]) + "/" + file);
    if (it == seconds_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Empty when either case has no time, for example because a filter left it out. A parse of 2 ms
// and a flatten of 4.5 ms give 2.25.
std::optional<double> ratio(const CollectingReporter& reporter, Case which,
                            const std::string& file) {
  std::optional<double> parse = reporter.seconds(kParse, file);
  std::optional<double> time = reporter.seconds(which, file);
  if (!parse || !time || *parse <= 0) return std::nullopt;
  return *time / *parse;
}

void print_summary(const CollectingReporter& reporter,
                   const std::vector<std::unique_ptr<Input>>& inputs, const Config& defaults) {
  constexpr int kFileWidth = 26;
  constexpr int kCellWidth = 18;
  std::printf("\nTime per file in ms (ratio to the simdjson parse of the same bytes)\n");
  std::printf("%-*s %8s", kFileWidth, "file", "MB");
  for (int c = 0; c < kCaseCount; ++c) std::printf(" %*s", kCellWidth, kCaseNames[c]);
  std::printf("\n");
  std::vector<std::string> notes;
  for (const auto& input : inputs) {
    // The asterisk points to the footnotes below and is for display only; lookups must use the
    // plain name.
    const std::string label = input->lines ? input->name + "*" : input->name;
    std::printf("%-*s %8.3f", kFileWidth, label.c_str(),
                static_cast<double>(input->text.size()) / 1e6);
    for (int c = 0; c < kCaseCount; ++c) {
      const Case which = static_cast<Case>(c);
      char cell[64];
      if (input->not_available[which]) {
        std::snprintf(cell, sizeof cell, "n/a");
        notes.push_back(input->name + " " + kCaseNames[c] + ": " + *input->not_available[which]);
      } else if (std::optional<double> time = reporter.seconds(which, input->name)) {
        std::optional<double> r = ratio(reporter, which, input->name);
        // The parse would only show a ratio of 1 to itself, and without a parse time there is no
        // ratio, so both show the time alone.
        if (which == kParse || !r) {
          std::snprintf(cell, sizeof cell, "%.3f", *time * 1e3);
        } else {
          std::snprintf(cell, sizeof cell, "%.3f %6.2fx", *time * 1e3, *r);
        }
      } else {
        std::snprintf(cell, sizeof cell, "-");  // filtered out
      }
      std::printf(" %*s", kCellWidth, cell);
    }
    std::printf("\n");
  }
  for (const auto& input : inputs) {
    if (!input->lines) continue;
    std::printf(
        "* %zu lines: parse and tape summed over the lines; the engines take them as one batch "
        "through validate_and_run (%s, parallel_threshold %llu)\n",
        input->documents.size(),
        input->documents.size() >= defaults.parallel_threshold ? "on the worker pool"
                                                               : "sequential",
        static_cast<unsigned long long>(defaults.parallel_threshold));
  }
  std::printf("unflatten reads the flattened text, so its MB/s above is of that text.\n");
  for (const std::string& note : notes) {
    // Keeps each note on one line even if the error text has several. Without a newline, find
    // gives npos and substr takes the whole note.
    std::string first_line = note.substr(0, note.find('\n'));
    std::printf("n/a %s\n", first_line.c_str());
  }

  struct Target {
    const char* file;
    Case which;
    double limit;
  };
  const Target targets[] = {
      {"twitter.json", kFlatten, 2.5},     {"twitter.json", kNormal, 2.5},
      {"twitter.json", kUnflatten, 3.5},   {"citm_catalog.json", kFlatten, 2.5},
      {"citm_catalog.json", kNormal, 2.5}, {"citm_catalog.json", kUnflatten, 3.5},
  };
  std::printf("\nTargets (time relative to the parse of the same file)\n");
  for (const Target& target : targets) {
    std::optional<double> r = ratio(reporter, target.which, target.file);
    char measured[32];
    const char* verdict = "n/a";
    if (r) {
      std::snprintf(measured, sizeof measured, "%.2fx", *r);
      // Compares the unrounded ratio, and the limit itself counts as met. With a limit of 2.5, a
      // ratio of 2.504 prints as 2.50x but is missed.
      verdict = *r <= target.limit ? "met" : "missed";
    } else {
      std::snprintf(measured, sizeof measured, "n/a");
    }
    std::printf("%-*s %-16s <= %.1fx  %8s  %s\n", kFileWidth, target.file, kCaseNames[target.which],
                target.limit, measured, verdict);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const bool has_min_time = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_min_time");
  });
  // A named string because args keeps a pointer to its characters, which must stay valid and
  // writable while the library reads the arguments.
  std::string default_min_time = "--benchmark_min_time=0.2";
  // Goes right after the program name and before Initialize, which reads the flags.
  if (!has_min_time) args.insert(args.begin() + 1, default_min_time.data());
  int count = static_cast<int>(args.size());
  // Removes the flags it recognises and lowers count to match. What remains is the program name
  // and at most one expected argument, the folder, hence the tests against 2 below. args keeps its
  // old size, so count is the one to trust.
  benchmark::Initialize(&count, args.data());

  std::filesystem::path data_dir = "../shared/data/bench";
  // An empty variable counts as unset. A folder on the command line, applied further down,
  // overrides both this and the default.
  if (const char* env = std::getenv("BENCH_DATA"); env != nullptr && *env != '\0') data_dir = env;
  if (count > 2) {
    std::fprintf(stderr, "usage: %s [DATA_DIR] [--benchmark_...]; unexpected argument: %s\n",
                 args[0], args[2]);
    return 1;
  }
  if (count == 2) data_dir = args[1];

  std::vector<std::filesystem::path> paths;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and the check after the loop reports it.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, error)) {
    const std::filesystem::path& path = entry.path();
    if (entry.is_regular_file() && (path.extension() == ".json" || path.extension() == ".ndjson")) {
      paths.push_back(path);
    }
  }
  if (error || paths.empty()) {
    std::fprintf(stderr, "no *.json or *.ndjson files in %s\n", data_dir.string().c_str());
    return 1;
  }
  // Directory order is unspecified; sorting gives the runs and the table the same order each time.
  std::sort(paths.begin(), paths.end());

  // Configs, parser and inputs are declared before the run and live to the end of main, as the
  // registered bodies need.
  const Configs configs;
  simdjson::dom::parser parser;
  std::vector<std::unique_ptr<Input>> inputs;
  for (const auto& path : paths) {
    if (auto input = load(path, configs, parser)) inputs.push_back(std::move(input));
  }
  for (const auto& input : inputs) register_cases(*input, configs, parser);

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The flatten configuration can stand for the defaults because config_for changed only its mode,
  // so parallel_threshold is still the default value.
  print_summary(reporter, inputs, configs.flatten);
  return 0;
}
