// A small stand-in for libFuzzer's main, linked when the fuzz targets are built without it
// (g++ with AddressSanitizer and UBSan). It runs the seed corpus, then random mutations of it
// (bit flips, byte edits, JSON token inserts, chunk copies and splices) until the time is up.
//
//   lk_fuzz_<name> [-max_total_time=SECONDS] [-seed=N] [-max_len=BYTES] [CORPUS_DIR_OR_FILE ...]
//
// FUZZ_SECONDS in the environment also sets the time (default 60). When an input makes the
// target fail, the sanitizer's death callback writes it to ./crash-<name>.bin before the process
// ends, so it can be replayed by passing that file as the only argument.

#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> g_current;

void save_current() {
  FILE* f = std::fopen("crash-input.bin", "wb");
  if (!f) return;
  std::fwrite(g_current.data(), 1, g_current.size(), f);
  std::fclose(f);
  std::fprintf(stderr, "fuzz_driver: failing input (%zu bytes) written to crash-input.bin\n",
               g_current.size());
}

void run(const std::vector<std::uint8_t>& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const kTokens[] = {
    "{",    "}",      "[",      "]",       "\"",      ":",     ",",
    "null", "true",   "false",  "0",       "-",       "1e999", "-0",
    "0.5",  "1e-400", "\\u",    "\\uD800", "\\uDC00", "\\",    "18446744073709551616",
    " ",    "\n",     "\"a\":", "\xff",    "\xc3",    "\x01"};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  if (const char* env = std::getenv("FUZZ_SECONDS")) seconds = std::atof(env);
  std::uint64_t seed = std::random_device{}();
  std::size_t max_len = 4096;
  std::vector<std::vector<std::uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::atof(arg.c_str() + 16);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.starts_with("-max_len=")) {
      max_len = std::strtoull(arg.c_str() + 9, nullptr, 10);
    } else if (arg.starts_with('-')) {
      // libFuzzer flags this driver does not know are ignored.
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) corpus.push_back(read_file(e.path()));
    } else {
      corpus.push_back(read_file(arg));
    }
  }
  __sanitizer_set_death_callback(save_current);

  for (const auto& input : corpus) run(input);
  if (corpus.empty()) corpus.push_back({'{', '}'});
  if (argc == 2 && !std::filesystem::is_directory(argv[1]) && argv[1][0] != '-') {
    std::fprintf(stderr, "fuzz_driver: replayed %s\n", argv[1]);
    return 0;
  }

  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  // Mutants that were kept, so edits can accumulate; bounded, oldest replaced.
  std::vector<std::vector<std::uint8_t>> pool = corpus;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  auto last_report = start;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed >= seconds) break;
    if (now - last_report > std::chrono::seconds(10)) {
      std::fprintf(stderr, "fuzz_driver: %llu runs in %.0f s\n",
                   static_cast<unsigned long long>(runs), elapsed);
      last_report = now;
    }
    std::vector<std::uint8_t> input = pool[pick(pool.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int e = 0; e < edits; ++e) {
      switch (pick(8)) {
        case 0:  // flip a bit
          if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:  // set a random byte
          if (!input.empty()) input[pick(input.size())] = static_cast<std::uint8_t>(rng());
          break;
        case 2: {  // insert a random byte
          input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)),
                       static_cast<std::uint8_t>(rng()));
          break;
        }
        case 3: {  // erase a range
          if (input.empty()) break;
          std::size_t at = pick(input.size());
          std::size_t len = 1 + pick(std::min<std::size_t>(16, input.size() - at));
          input.erase(input.begin() + static_cast<long>(at),
                      input.begin() + static_cast<long>(at + len));
          break;
        }
        case 4:
        case 5: {  // insert a JSON token
          const char* tok = kTokens[pick(std::size(kTokens))];
          input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)), tok,
                       tok + std::strlen(tok));
          break;
        }
        case 6: {  // copy a chunk of itself elsewhere (grows nesting and repetition)
          if (input.empty()) break;
          std::size_t at = pick(input.size());
          std::size_t len = 1 + pick(std::min<std::size_t>(64, input.size() - at));
          std::vector<std::uint8_t> chunk(input.begin() + static_cast<long>(at),
                                          input.begin() + static_cast<long>(at + len));
          input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)), chunk.begin(),
                       chunk.end());
          break;
        }
        default: {  // 7: splice with another corpus entry
          const auto& other = pool[pick(pool.size())];
          std::size_t cut = pick(input.size() + 1);
          std::size_t from = pick(other.size() + 1);
          input.resize(cut);
          input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
          break;
        }
      }
    }
    if (input.size() > max_len) input.resize(max_len);
    run(input);
    ++runs;
    if (pick(16) == 0) {
      if (pool.size() < 4096)
        pool.push_back(std::move(input));
      else
        pool[corpus.size() + pick(pool.size() - corpus.size())] = std::move(input);
    }
  }
  std::fprintf(stderr, "fuzz_driver: done, %llu runs in %.0f s, no failure\n",
               static_cast<unsigned long long>(runs), seconds);
  return 0;
}
