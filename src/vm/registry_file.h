#pragma once
// The VM registry file's text: {"map": {"<VM id>": "<domain name>", ...},
// "next_id": N}, ids in byte order of their decimal text, two-space
// indentation, no newline at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vm {

  using domain_map = std::unordered_map<std::int32_t, std::string>;

  std::string registry_document(const domain_map &domains, std::int32_t next_id);

  // Adds the file's entries that `domains` lacks and raises `next_id` past
  // every id read. On a failure the entries read so far stay and the
  // reader's description comes back.
  std::optional<std::string> read_registry_document(const std::string &text, domain_map &domains, std::int32_t &next_id);

}  // namespace vm
