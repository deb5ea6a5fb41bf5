// Values read in the background: unknown before the first reading, read once at the
// start, read again at their interval, unknown after a reading that threw.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "admin/Sampler.h"
#include "tests/connections/TestSupport.h"

namespace telvaro::test {
namespace {

using namespace std::chrono_literals;

TEST(SamplerTest, ValuesAreReadAtStartThenAgainAndAFailureReadsAsUnknown) {
  std::atomic<int> source{1};
  std::atomic<bool> fail{false};
  Sampler sampler;
  const auto fast = sampler.Add(
      [&] {
        if (fail) throw std::runtime_error("database away");
        return static_cast<double>(source.load());
      },
      10ms);
  const auto slow = sampler.Add([&] { return static_cast<double>(source.load()); }, 1h);
  EXPECT_TRUE(std::isnan(fast())) << "nothing read before the start";
  sampler.Start();
  EXPECT_EQ(fast(), 1.0) << "read once at the start";
  source = 2;
  EXPECT_TRUE(Eventually([&] { return fast() == 2.0; }));
  EXPECT_EQ(slow(), 1.0) << "read at its own interval";
  fail = true;
  EXPECT_TRUE(Eventually([&] { return std::isnan(fast()); }));
  fail = false;
  EXPECT_TRUE(Eventually([&] { return fast() == 2.0; }));
  sampler.Stop();
  sampler.Stop();
}

}  // namespace
}  // namespace telvaro::test
