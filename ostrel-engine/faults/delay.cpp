// Delays drawn from a distribution, and the waits that apply them.
#include "ostrel-engine/faults/delay.hpp"

#include <cmath>
#include <random>

namespace ostrel::engine {

namespace {

// Adds a fixed increment to `state` and mixes the sum with xor-shifts and multiplies. Only the
// constructor uses it, to spread one seed over the four state words.
uint64_t splitmix64(uint64_t& state) noexcept {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// `k` must be in 1..63, because a shift by 64 is undefined. The only callers pass 7 and 45.
constexpr uint64_t rotl(uint64_t x, int k) noexcept {
    return (x << k) | (x >> (64 - k));
}

uint64_t os_seed() {
    std::random_device device;
    const uint64_t high = device();
    const uint64_t low = device();
    // Two draws are combined so that the 64-bit seed does not rest on a single `unsigned int`
    // draw.
    return (high << 32) ^ low;
}

struct ThreadRandom {
    Xoshiro256 generator{os_seed()};
    // Marsaglia's polar method yields normal variates in pairs; the second waits here.
    bool has_spare_normal = false;
    double spare_normal = 0;
};

ThreadRandom& thread_random() noexcept {
    // Thread-local, so each thread has its own generator and spare normal, with no locking; it is
    // seeded on the first use in that thread.
    thread_local ThreadRandom random;
    return random;
}

double standard_normal() noexcept {
    ThreadRandom& random = thread_random();
    if (random.has_spare_normal) {
        random.has_spare_normal = false;
        return random.spare_normal;
    }
    // Points are redrawn until they fall strictly inside the unit disk and off the origin, since s
    // = 0 would make log(s) infinite. For example, x = 0.6 and y = 0 give s = 0.36 and factor ≈
    // 2.382, so the call returns ≈ 1.429 and keeps 0 as the spare.
    for (;;) {
        double x = 2 * random.generator.unit_closed_open() - 1;
        double y = 2 * random.generator.unit_closed_open() - 1;
        double s = x * x + y * y;
        if (s > 0 && s < 1) {
            double factor = std::sqrt(-2 * std::log(s) / s);
            random.spare_normal = y * factor;
            random.has_spare_normal = true;
            return x * factor;
        }
    }
}

// A normal draw redrawn until it is not negative. With a mean of zero or more at least every
// other draw is accepted; parameters that validation would refuse (a negative mean with no
// spread, a mean that is not a number) could otherwise loop for ever, so after this many
// refusals the closest acceptable value, zero, is returned.
constexpr int kMaxNormalDraws = 256;

// For example, mean 10 and stddev 0 return 10 on the first draw. A mean of −5 with stddev 0 is
// refused every time, and after 256 draws it returns 0.
double non_negative_normal(double mean_ms, double stddev_ms) noexcept {
    for (int i = 0; i < kMaxNormalDraws; ++i) {
        double v = mean_ms + stddev_ms * standard_normal();
        if (v >= 0) return v;
    }
    return 0;
}

double pareto(double scale_ms, double exponent) noexcept {
    // The uniform draw is in (0,1], never 0, so a negative exponent gives no infinity. With
    // exponent −1/shape the result is at least scale: scale 10, shape 2 and u = 0.25 give 10·2 =
    // 20 ms.
    return scale_ms * std::pow(thread_rng().unit_open_closed(), exponent);
}

EngineError invalid(const char* message) {
    return EngineError(EngineError::InvalidFaultConfig{message});
}

constexpr const char* kNonFiniteVariation =
    "variation parameter is non-finite in (log)normal distribution";

std::expected<void, EngineError> check_pareto(double scale_ms, double shape) {
    // The negated comparisons refuse NaN as well as zero and negative values.
    if (!(scale_ms > 0)) {
        return std::unexpected(invalid("scale is not positive in Pareto distribution"));
    }
    if (!(shape > 0)) {
        return std::unexpected(invalid("shape is not positive in Pareto distribution"));
    }
    return {};
}

}  // namespace

Xoshiro256::Xoshiro256(uint64_t seed) noexcept {
    // `seed` is a by-value copy advanced once per word, so each of the four words differs.
    for (uint64_t& word : s_) word = splitmix64(seed);
}

uint64_t Xoshiro256::next() noexcept {
    // The output is taken from s_[1] before the state is mixed, so this call's result depends only
    // on the state before it.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

double Xoshiro256::unit_closed_open() noexcept {
    // The top 53 bits, scaled by 2⁻⁵³, are exact in a double and give values from 0 up to 1 −
    // 2⁻⁵³.
    return double(next() >> 11) * 0x1.0p-53;
}

double Xoshiro256::unit_open_closed() noexcept {
    // Adding 1 shifts the range to (0,1]: the smallest value is 2⁻⁵³ and the largest is exactly 1.
    return double((next() >> 11) + 1) * 0x1.0p-53;
}

double Xoshiro256::unit_closed() noexcept {
    // Dividing by 2⁵³ − 1 rather than 2⁵³ makes both 0 and 1 reachable.
    return double(next() >> 11) / double((uint64_t{1} << 53) - 1);
}

Xoshiro256& thread_rng() noexcept {
    return thread_random().generator;
}

std::chrono::nanoseconds duration_from_secs(double secs) noexcept {
    // NaN and anything not above zero give no delay.
    if (!(secs > 0)) return std::chrono::nanoseconds::zero();
    constexpr double kMaxSecs = double(kMaxDelay.count()) / 1e9;
    // Values at or above the cap return kMaxDelay before the cast to int64_t, so the conversion
    // cannot overflow.
    if (secs >= kMaxSecs) return kMaxDelay;

    // Whole seconds and their fraction are exact; the fraction scaled to nanoseconds is rounded
    // once by the multiplication, and fma recovers what that rounding dropped, so a value that
    // looks like a tie only after rounding is decided by the exact product.
    const double whole = std::floor(secs);
    const double frac = secs - whole;
    const double scaled = frac * 1e9;
    const double lost = std::fma(frac, 1e9, -scaled);
    // nearbyint rounds in the current mode, which is ties-to-even by default. For example, 1.25 s
    // gives whole 1, scaled 250000000 exactly and lost 0, for a total of 1250000000 ns.
    double nanos = std::nearbyint(scaled);
    const double diff = scaled - nanos;
    // A tie seen only after rounding is moved toward the side where the exact product lies.
    if (diff == 0.5 && lost > 0) {
        nanos += 1;
    } else if (diff == -0.5 && lost < 0) {
        nanos -= 1;
    }
    const int64_t total = int64_t(whole) * 1'000'000'000 + int64_t(nanos);
    // Rounding just below the cap can still pass kMaxDelay, so the result is clamped again.
    return std::min(std::chrono::nanoseconds(total), kMaxDelay);
}

std::expected<DelaySampler, EngineError> DelaySampler::create(
    const model::DelayDistribution& distribution) {
    using Result = std::expected<DelaySampler, EngineError>;
    return std::visit(
        [](const auto& d) -> Result {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, model::NormalDistribution>) {
                if (!std::isfinite(d.stddev_ms))
                    return std::unexpected(invalid(kNonFiniteVariation));
                // A negative stddev is taken as its magnitude. A non-finite mean is accepted here,
                // and non_negative_normal then gives up after its draw limit.
                return DelaySampler(Normal{d.mean_ms, std::fabs(d.stddev_ms)});
            } else if constexpr (std::is_same_v<D, model::ParetoDistribution>) {
                if (auto ok = check_pareto(d.scale_ms, d.shape); !ok) {
                    return std::unexpected(ok.error());
                }
                // The exponent is stored as −1/shape so that sampling needs no division. For
                // example, shape 2 gives −0.5.
                return DelaySampler(Pareto{d.scale_ms, -1 / d.shape});
            } else if constexpr (std::is_same_v<D, model::ParetoNormalDistribution>) {
                if (auto ok = check_pareto(d.pareto_scale_ms, d.pareto_shape); !ok) {
                    return std::unexpected(ok.error());
                }
                if (!std::isfinite(d.normal_stddev_ms)) {
                    return std::unexpected(invalid(kNonFiniteVariation));
                }
                return DelaySampler(ParetoNormal{d.pareto_scale_ms, -1 / d.pareto_shape,
                                                 d.normal_mean_ms, std::fabs(d.normal_stddev_ms)});
            } else {
                // The negated comparison also fails on NaN. Equal ends pass and give a constant
                // delay.
                if (!(d.min_ms <= d.max_ms)) {
                    return std::unexpected(
                        invalid("low > high (or equal if exclusive) in uniform distribution"));
                }
                // Finite ends can still overflow; for example, −DBL_MAX to DBL_MAX has an infinite
                // width.
                if (!std::isfinite(d.max_ms - d.min_ms)) {
                    return std::unexpected(invalid("Non-finite range in uniform distribution"));
                }
                return DelaySampler(Uniform{d.min_ms, d.max_ms});
            }
        },
        distribution.kind);
}

std::chrono::nanoseconds DelaySampler::sample() const noexcept {
    const double ms = std::visit(
        [](const auto& k) -> double {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Normal>) {
                return non_negative_normal(k.mean_ms, k.stddev_ms);
            } else if constexpr (std::is_same_v<K, Pareto>) {
                return pareto(k.scale_ms, k.exponent);
            } else if constexpr (std::is_same_v<K, ParetoNormal>) {
                const double p = pareto(k.scale_ms, k.exponent);
                // The sum of a Pareto draw (at least the scale) and a non-negative normal draw, so
                // it is never below the Pareto scale.
                return p + non_negative_normal(k.mean_ms, k.stddev_ms);
            } else {
                // Both ends reachable; the clamp absorbs rounding past the top.
                const double v = k.min_ms + thread_rng().unit_closed() * (k.max_ms - k.min_ms);
                return std::min(v, k.max_ms);
            }
        },
        kind_);
    // Milliseconds become seconds here; for example, 20 ms gives 0.02 s, which is 20000000 ns.
    return duration_from_secs(ms / 1000);
}

void PendingDelay::start(std::chrono::nanoseconds delay) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    // The deadline saturates at the clock's maximum when now + delay would overflow.
    deadline_ = delay >= room ? Clock::time_point::max() : now + delay;
}

asio::awaitable<std::error_code> PendingDelay::wait(StreamContext& ctx, Side side) {
    // No pending deadline means success at once.
    if (!deadline_) co_return std::error_code();
    if (*deadline_ > std::chrono::steady_clock::now()) {
        // The deadline is kept on every early return, so a retry waits out the same deadline
        // instead of drawing a new delay.
        if (!ctx.may_wait()) co_return make_error_code(asio::error::operation_aborted);
        // The timer is created on the coroutine's executor at its first use and reused afterwards.
        if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
        timer_->expires_at(*deadline_);
        auto [ec] = co_await timer_->async_wait(ctx.wait_token(side));
        if (ec) co_return ec;
    }
    // The deadline is cleared only once it has passed, so the next wait returns at once until
    // start is called again.
    deadline_.reset();
    co_return std::error_code();
}

}  // namespace ostrel::engine
