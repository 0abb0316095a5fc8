#include "app/json_shortest.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tovik::agent::detail {
namespace {

__extension__ typedef unsigned __int128 Wide;  // GCC's and clang's, as the code built needs

// The powers of ten whose factor of five fits in 64 bits, so that every product below is under
// 2^126.
constexpr int MOST_EXPONENT = 27;

constexpr auto POWERS_OF_FIVE = [] {
  std::array<std::uint64_t, MOST_EXPONENT + 1> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 5;
  return powers;
}();
constexpr std::uint64_t LEAST_SEVENTEEN_DIGITS = 10'000'000'000'000'000;
// Exact up to 1e22, a rounding off beyond: only for the first guess.
constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
                                    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27};

constexpr int bit_length(std::uint64_t v) { return 64 - std::countl_zero(v); }

// a * 10^exponent against b * 2^twos, exactly, for a below 2^58 and b below 2^56: both sides
// made integers (the power of five on the side it leaves whole, the power of two as a shift),
// which fit in 127 bits when the two are near each other, as they are here.
class Scale {
 public:
  Scale(int exponent, int twos) {
    const std::uint64_t five = POWERS_OF_FIVE[exponent < 0 ? -exponent : exponent];
    (exponent >= 0 ? decimal_factor_ : binary_factor_) = five;
    shift_ = exponent - twos;  // of the decimal side when positive, else of the binary side
    const int decimal_bits = 58 + bit_length(decimal_factor_) + (shift_ > 0 ? shift_ : 0);
    const int binary_bits = 56 + bit_length(binary_factor_) + (shift_ < 0 ? -shift_ : 0);
    fits_ = decimal_bits <= 127 && binary_bits <= 127;
  }
  bool fits() const { return fits_; }
  Wide decimal(std::uint64_t a) const {
    const Wide v = Wide{a} * decimal_factor_;
    return shift_ > 0 ? v << shift_ : v;
  }
  Wide binary(std::uint64_t b) const {
    const Wide v = Wide{b} * binary_factor_;
    return shift_ < 0 ? v << -shift_ : v;
  }

 private:
  std::uint64_t decimal_factor_ = 1, binary_factor_ = 1;
  int shift_;
  bool fits_;
};

int compare(Wide a, Wide b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

std::optional<bool> is_shortest_decimal(std::uint64_t digits, int exponent) {
  if (digits < 10 || digits >= LEAST_SEVENTEEN_DIGITS * 10 || digits % 10 == 0) return std::nullopt;
  if (exponent < -MOST_EXPONENT || exponent > MOST_EXPONENT) return std::nullopt;
  // A first guess at the nearest double, a few roundings off at most, then its neighbours.
  double guess = static_cast<double>(digits);
  guess = exponent >= 0 ? guess * POWERS_OF_TEN[exponent] : guess / POWERS_OF_TEN[-exponent];
  for (int tries = 0; tries < 4; ++tries) {
    const auto bits = std::bit_cast<std::uint64_t>(guess);
    const auto biased = static_cast<int>(bits >> 52 & 0x7FF);
    if (biased == 0 || biased == 0x7FF) return std::nullopt;  // not a normal double
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = fraction | std::uint64_t{1} << 52;
    const int e = biased - 1075;  // guess = m * 2^e
    // The bounds of what reads back to it, in quarters of its last place: halfway to each
    // neighbour (the one below is nearer at a power of two).
    const Scale scale(exponent, e - 2);
    if (!scale.fits()) return std::nullopt;
    const Wide low = scale.binary(4 * m - (fraction == 0 && biased > 1 ? 1 : 2));
    const Wide high = scale.binary(4 * m + 2);
    const Wide text = scale.decimal(digits);
    const int below_high = compare(text, high), above_low = compare(text, low);
    if (below_high == 0 || above_low == 0) return std::nullopt;  // a tie, by evenness
    if (below_high > 0 || above_low < 0) {
      guess = std::nextafter(guess, below_high > 0 ? std::numeric_limits<double>::infinity() : 0.0);
      continue;
    }
    // Fewer digits read back to it when a multiple of ten (in units of the last digit) lies
    // within the bounds: the nearest one on either side would then. The one below lies below
    // the high bound, as the decimal does; the one above, above the low bound.
    const std::uint64_t tens_below = digits - digits % 10;
    const int over_low = compare(scale.decimal(tens_below), low);
    const int under_high = compare(scale.decimal(tens_below + 10), high);
    if (over_low == 0 || under_high == 0) return std::nullopt;
    if (over_low > 0 || under_high < 0) return false;
    // Of as many digits, the nearest: within half a unit of the last digit of the double (twice
    // the double is 8m quarters).
    const Wide twice = scale.binary(8 * m);
    const int from_below = compare(scale.decimal(2 * digits - 1), twice);
    const int from_above = compare(scale.decimal(2 * digits + 1), twice);
    if (from_below == 0 || from_above == 0) return std::nullopt;
    return from_below < 0 && from_above > 0;
  }
  return std::nullopt;
}

}  // namespace tovik::agent::detail
