// Memory that holds secrets: every byte is wiped before it goes back to the allocator.
#pragma once

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace cv {

// An allocator that zeroes each block (sodium_memzero) before releasing it. Strings, byte vectors and
// JSON trees built on it leave no copy of a secret behind when they grow or die.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept
    {
        sodium_memzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using Bytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;
// Strings kept in a wiped buffer too, so short ones (stored inside the string object) are wiped as well.
using SecretStrings = std::vector<SecretString, WipingAllocator<SecretString>>;

// JSON with key order kept (results are order-sensitive) whose strings and nodes are wiped on release.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretString, bool, std::int64_t,
                                  std::uint64_t, double, WipingAllocator>;

// A fixed-size secret (keys, chain keys, DH outputs), wiped on destruction and on overwrite by move.
template <std::size_t N> struct Secret {
    std::array<unsigned char, N> b{};

    Secret() = default;
    Secret(const Secret &) = default;
    Secret &operator=(const Secret &) = default;
    ~Secret() { sodium_memzero(b.data(), N); }

    unsigned char *data() { return b.data(); }
    const unsigned char *data() const { return b.data(); }
    static constexpr std::size_t size() { return N; }
};

using Key32 = Secret<32>;

// Constant-time equality of two fixed-size values.
template <std::size_t N> bool equal(const Secret<N> &a, const Secret<N> &b)
{
    return sodium_memcmp(a.data(), b.data(), N) == 0;
}

} // namespace cv
