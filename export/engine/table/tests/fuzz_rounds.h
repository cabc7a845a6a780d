// The bounded mutation loop of the fuzz tests: rounds driven by one seeded
// generator until a round count or a time limit is reached, so that a run is
// repeatable and never long.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

namespace korvax::testing {

// Seconds from KORVAX_FUZZ_SECONDS when it is set, else fallback.
inline double FuzzSecondsFromEnvironment(double fallback) {
  const char* env = std::getenv("KORVAX_FUZZ_SECONDS");
  return env ? std::atof(env) : fallback;
}

// Calls round(random), random seeded with seed, while fewer than maxRounds
// rounds have run and the time is not up (both looked at before each round);
// a round that returns false ends the run.  Returns how many rounds ran.
template <class Round>
int RunFuzzRounds(std::uint32_t seed, int maxRounds, double seconds, Round round) {
  std::mt19937 random(seed);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int rounds = 0;
  while (rounds < maxRounds && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    if (!round(random)) break;
  }
  return rounds;
}

inline constexpr int kUnlimitedFuzzRounds = std::numeric_limits<int>::max();

}  // namespace korvax::testing
