#include "app/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tovik::agent {

// getrandom, not std::random_device: the same kernel source, without keeping the library's
// device code resident for a process that draws a few numbers in its whole life.
std::mt19937_64 kernel_seeded_engine() {
  std::array<std::uint32_t, 8> seed{};
  auto* bytes = reinterpret_cast<unsigned char*>(seed.data());
  std::size_t filled = 0;
  while (filled < sizeof seed) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No getrandom (a kernel before 3.17, or a filter that refuses it): the library's device.
      std::random_device device;
      for (auto& word : seed) word = device();
      break;
    }
  }
  return detail::seeded_engine(seed);
}

namespace detail {
std::mt19937_64 seeded_engine(const std::array<std::uint32_t, 8>& seed) {
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937_64(sequence);
}
}  // namespace detail

std::int64_t random_draw(std::int64_t n) {
  static std::mt19937_64 engine = kernel_seeded_engine();
  return std::uniform_int_distribution<std::int64_t>(0, n)(engine);
}

}  // namespace tovik::agent
