// The hash of the asset table's perfect hash, shared by the build step that lays the table out
// and the program that looks paths up in it.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkspan::shell {

/// FNV-1a over the path, started from the seed, with a final avalanche so that nearby seeds
/// give unrelated slots.
constexpr std::uint32_t asset_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

/// The slot of a path: its bucket's displacement picks the seed of the second hash.
constexpr std::uint32_t asset_slot(std::string_view path, const std::uint32_t* displacements,
                                   std::uint32_t count) {
  const std::uint32_t bucket = asset_hash(path, 0) % count;
  return asset_hash(path, displacements[bucket]) % count;
}

}  // namespace larkspan::shell
