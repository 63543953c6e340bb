#pragma once
// cache::write_stats: one cache's statistics as the value of `key` in a JSON
// object being written, {"entries","bytes","budget","hits","misses"} in this
// order. A template over the object type so this folder needs no JSON writer of
// its own: it is called with json_fields::JsonObject, whose writers it finds by
// argument-dependent lookup.
#include <string_view>

#include "cache/cache.h"

namespace qm::cache {

template <class JsonObject>
void write_stats(JsonObject& obj, std::string_view key, const CacheStats& stats) {
  write_object_field(obj, key, [&stats](JsonObject& inner) {
    write_u64_field(inner, "entries", stats.entries);
    write_u64_field(inner, "bytes", stats.bytes);
    write_u64_field(inner, "budget", stats.budget);
    write_u64_field(inner, "hits", stats.hits);
    write_u64_field(inner, "misses", stats.misses);
  });
}

}  // namespace qm::cache
