// The bounded mutation loop of the fuzz tests: a fixed number of rounds
// driven by one seeded generator, so that a run is repeatable and its result
// never depends on the speed of the machine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

namespace korvax::testing {

// Rounds from KORVAX_FUZZ_ROUNDS when it is set (longer runs by hand), else
// fallback.
inline int FuzzRoundsFromEnvironment(int fallback) {
  const char* env = std::getenv("KORVAX_FUZZ_ROUNDS");
  if (!env) return fallback;
  const long n = std::strtol(env, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : fallback;
}

// Calls round(random), random seeded with seed, rounds times; a round that
// returns false ends the run.  Returns how many rounds ran.
template <class Round>
int RunFuzzRounds(std::uint32_t seed, int rounds, Round round) {
  std::mt19937 random(seed);
  int done = 0;
  while (done < rounds) {
    ++done;
    if (!round(random)) break;
  }
  return done;
}

}  // namespace korvax::testing
